#!/usr/bin/python3
"""Build a held-out set of real English sources with human translations.

The Debian archive carries the package descriptions in English
(main/i18n/Translation-en) and their human translations made by the Debian
Description Translation Project (main/i18n/Translation-de, -fr, -zh_CN, ...).
Both are keyed by the Description-md5 of the English text, so every
translated stanza pairs with one English description.

This script fetches those lists with apt-get into a folder of its own (the
system's apt state is neither read for the lists nor written), parses them,
samples pairs with a fixed seed and writes:

    tests/fixtures/real_text/en-de.short.tsv
    tests/fixtures/real_text/en-fr.short.tsv
    tests/fixtures/real_text/en-zh.short.tsv
    tests/fixtures/real_text/en-de.long.jsonl
    tests/fixtures/real_text/README.md

Standard library only; run with /usr/bin/python3.  Given the same fetched
lists, two runs write byte-identical files.
"""

import argparse
import bz2
import datetime
import gzip
import hashlib
import json
import lzma
import os
import random
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_APT_DIR = os.path.join(REPO, "build-heldout", "apt")
DEFAULT_OUT_DIR = os.path.join(REPO, "tests", "fixtures", "real_text")

SEED = 20270105
CODENAME = "bookworm"
COMPONENT = "main"
# Archive language code -> short tag used in the output file names.
LANGS = {"de": "de", "fr": "fr", "zh_CN": "zh"}
SHORT_COUNT = 300
LONG_LANG = "de"
LONG_COUNT = 100
SHORT_MIN_WORDS = 2
SHORT_MAX_WORDS = 40
LONG_MIN_PARAS = 2
LONG_MAX_PARAS = 6
LONG_MAX_BYTES = 1500

# Characters that would split a line or a TSV field in some reader.
BREAKING_CHARS = "\t\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"

REGEN_COMMAND = "/usr/bin/python3 tools/heldout/make_heldout.py"


# --------------------------------------------------------------------------
# Fetching


def apt_config_text(apt_dir):
    """An apt configuration that keeps every written file under apt_dir.

    It is passed through APT_CONFIG, which apt reads before anything else,
    so it can point Dir::Etc::parts at an empty folder of our own: the
    machine's apt.conf.d snippets (which may switch translations off or keep
    the lists compressed) are then not applied.  The sources themselves are
    still the machine's (/etc/apt/sources.list and sources.list.d).
    """
    q = lambda p: '"' + p.replace('"', '\\"') + '"'
    lines = [
        "Dir::Etc::parts %s;" % q(os.path.join(apt_dir, "apt.conf.d")),
        'Dir::Etc::main "/dev/null";',
        "Dir::State %s;" % q(os.path.join(apt_dir, "state")),
        "Dir::State::Lists %s;" % q(os.path.join(apt_dir, "lists")),
        'Dir::State::Status "/var/lib/dpkg/status";',
        "Dir::Cache %s;" % q(os.path.join(apt_dir, "cache")),
        'Dir::Cache::pkgcache "";',
        'Dir::Cache::srcpkgcache "";',
        "Dir::Log %s;" % q(os.path.join(apt_dir, "log")),
        # The lists folder is ours alone; the system's locks are not taken.
        'Debug::NoLocking "true";',
        "Acquire::Languages { %s };"
        % " ".join('"%s";' % lang for lang in ["en"] + list(LANGS)),
        # Store the lists uncompressed (the parser still reads .xz/.gz/.bz2).
        'Acquire::GzipIndexes "false";',
        # Only the translations are needed, not the package lists.
        'Acquire::IndexTargets::deb::Packages::DefaultEnabled "false";',
        'Acquire::IndexTargets::deb-src::Sources::DefaultEnabled "false";',
        # Same as the machine's own configuration: a mirror that serves a
        # fixed snapshot would otherwise be refused once Valid-Until passed.
        'Acquire::Check-Valid-Until "false";',
        'APT::Update::Post-Invoke-Success "";',
        "",
    ]
    return "\n".join(lines)


def apt_env(apt_dir):
    env = dict(os.environ)
    env["APT_CONFIG"] = os.path.join(apt_dir, "apt.conf")
    env["LC_ALL"] = "C.UTF-8"
    return env


def prepare_apt_dir(apt_dir):
    for sub in ("lists/partial", "cache/archives/partial", "state", "log",
                "apt.conf.d"):
        os.makedirs(os.path.join(apt_dir, sub), exist_ok=True)
    with open(os.path.join(apt_dir, "apt.conf"), "w", encoding="utf-8") as f:
        f.write(apt_config_text(apt_dir))


def fetch(apt_dir, timeout):
    prepare_apt_dir(apt_dir)
    cmd = ["apt-get", "update"]
    print("+ APT_CONFIG=%s %s" % (os.path.join(apt_dir, "apt.conf"), " ".join(cmd)),
          flush=True)
    proc = subprocess.run(cmd, env=apt_env(apt_dir), timeout=timeout)
    if proc.returncode != 0:
        sys.exit("apt-get update failed (exit %d)" % proc.returncode)
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    with open(os.path.join(apt_dir, "fetched-on"), "w", encoding="utf-8") as f:
        f.write(today + "\n")


def parse_stanzas_text(text):
    """Yield RFC822 stanzas as lists of (field, value) in file order.

    A value keeps its continuation lines, joined by "\\n", each without the
    single leading space that marks it as a continuation.  Only the blanks
    between the colon and the value are removed, so a value is as the
    archive hashed it.
    """
    fields = []
    for line in text.split("\n"):
        if line == "":
            if fields:
                yield fields
                fields = []
            continue
        if line[0] in " \t":
            if not fields:
                continue
            name, value = fields[-1]
            fields[-1] = (name, value + "\n" + line[1:])
            continue
        name, sep, value = line.partition(":")
        if not sep:
            continue
        # Trailing blanks are kept: the Description-md5 covers them.
        fields.append((name.strip(), value.lstrip(" \t")))
    if fields:
        yield fields


def find_translation_targets(apt_dir):
    """Map language -> list file for the bookworm main Translation targets."""
    cmd = ["apt-get", "indextargets", "--format",
           "$(LANGUAGE)\t$(FILENAME)\t$(RELEASE)",
           "Created-By: Translations", "Codename: " + CODENAME,
           "Component: " + COMPONENT, "Origin: Debian"]
    proc = subprocess.run(cmd, env=apt_env(apt_dir), stdout=subprocess.PIPE,
                          check=True, timeout=120)
    found = {}
    for line in proc.stdout.decode("utf-8").splitlines():
        parts = line.split("\t")
        if len(parts) != 3:
            continue
        lang, filename, _release = parts
        for suffix in ("", ".xz", ".gz", ".bz2"):
            if os.path.exists(filename + suffix):
                found.setdefault(lang, filename + suffix)
                break
        else:
            for suffix in (".lz4", ".zst", ".lzma"):
                if os.path.exists(filename + suffix):
                    sys.exit("%s is stored as %s, which the standard library "
                             "cannot read; fetch again (the script asks apt "
                             "for uncompressed lists)" % (filename, suffix))
    return found


def read_list(path):
    if path.endswith(".xz") or path.endswith(".lzma"):
        data = lzma.open(path).read()
    elif path.endswith(".gz"):
        data = gzip.open(path).read()
    elif path.endswith(".bz2"):
        data = bz2.open(path).read()
    else:
        with open(path, "rb") as f:
            data = f.read()
    return data.decode("utf-8")


def release_info(translation_en_path):
    """Origin, Suite, Codename, Version and Date of the Release file that
    lists the Translation files (it lies beside them in the lists folder)."""
    lists = os.path.dirname(translation_en_path)
    base = os.path.basename(translation_en_path)
    marker = "_%s_i18n_Translation-en" % COMPONENT
    if marker not in base:
        return {}
    prefix = base[:base.index(marker)]
    for name in ("InRelease", "Release"):
        path = os.path.join(lists, prefix + "_" + name)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if text.startswith("-----BEGIN PGP SIGNED MESSAGE-----"):
            # Armor header lines ("Hash: ...") end at the first blank line.
            text = text.split("\n\n", 1)[1] if "\n\n" in text else ""
        for stanza in parse_stanzas_text(text):
            d = {k: v.strip() for k, v in stanza}
            return {k: d[k] for k in ("Origin", "Suite", "Codename", "Version",
                                      "Date") if k in d}
    return {}


# --------------------------------------------------------------------------
# Descriptions


class Description:
    __slots__ = ("short", "long_lines")

    def __init__(self, value):
        lines = value.split("\n")
        self.short = lines[0].strip()
        self.long_lines = lines[1:]

    def has_verbatim(self):
        # The continuation space is already gone: a further leading blank
        # means the line was indented by two or more, i.e. shown verbatim.
        return any(line[:1] in (" ", "\t") for line in self.long_lines)

    def paragraphs(self):
        paras, cur = [], []
        for line in self.long_lines:
            if line.strip() == ".":
                if cur:
                    paras.append(" ".join(cur))
                    cur = []
                continue
            words = line.split()
            if words:
                cur.append(" ".join(words))
        if cur:
            paras.append(" ".join(cur))
        return paras


def load_translations(path, field):
    """md5 -> (sorted package names, description value) for one list.

    A md5 seen with two different texts is dropped (returned apart).
    """
    text = read_list(path)
    texts, packages, conflicts = {}, {}, set()
    stanzas = 0
    for stanza in parse_stanzas_text(text):
        d = dict(stanza)
        md5 = (d.get("Description-md5") or "").strip()
        value = d.get(field)
        pkg = (d.get("Package") or "").strip()
        if not md5 or value is None or not pkg:
            continue
        stanzas += 1
        if md5 in texts and texts[md5] != value:
            conflicts.add(md5)
        texts.setdefault(md5, value)
        packages.setdefault(md5, set()).add(pkg)
    for md5 in conflicts:
        del texts[md5]
    result = {md5: (sorted(packages[md5]), texts[md5]) for md5 in texts}
    return result, stanzas, len(conflicts)


def md5_matches(md5, value):
    """Whether md5 is the Description-md5 of value: the field as written in
    a control file, every continuation line with its leading space, each
    line ended by a newline."""
    lines = value.split("\n")
    text = lines[0] + "\n" + "".join(" " + line + "\n" for line in lines[1:])
    return hashlib.md5(text.encode("utf-8")).hexdigest() == md5


def clean_ok(text):
    return text != "" and not any(c in text for c in BREAKING_CHARS)


def pick(candidates, count, seed):
    """Up to count items from candidates (sorted by md5), seeded sample."""
    candidates = sorted(candidates, key=lambda c: c["md5"])
    rng = random.Random(seed)
    if len(candidates) <= count:
        chosen = list(candidates)
        rng.shuffle(chosen)
        return chosen
    return rng.sample(candidates, count)


def unique_by_english(cands, key):
    """Keep one candidate per English text: the one with the lowest md5."""
    seen = {}
    for c in sorted(cands, key=lambda c: c["md5"]):
        seen.setdefault(c[key], c)
    return list(seen.values())


def short_candidates(en, xx):
    stats = {"translated": 0, "no_english": 0, "empty": 0, "breaking_char": 0,
             "same_as_english": 0, "word_count": 0}
    cands = []
    for md5, (pkgs, value) in xx.items():
        stats["translated"] += 1
        if md5 not in en:
            stats["no_english"] += 1
            continue
        en_pkgs, en_value = en[md5]
        src = Description(en_value).short
        ref = Description(value).short
        if not src or not ref:
            stats["empty"] += 1
            continue
        if not clean_ok(src) or not clean_ok(ref):
            stats["breaking_char"] += 1
            continue
        if ref == src:
            stats["same_as_english"] += 1
            continue
        if not SHORT_MIN_WORDS <= len(src.split()) <= SHORT_MAX_WORDS:
            stats["word_count"] += 1
            continue
        cands.append({"md5": md5, "package": en_pkgs[0], "en": src, "ref": ref})
    before = len(cands)
    cands = unique_by_english(cands, "en")
    stats["duplicate_english"] = before - len(cands)
    stats["candidates"] = len(cands)
    return cands, stats


def long_candidates(en, xx):
    stats = {"translated": 0, "no_english": 0, "empty": 0, "verbatim": 0,
             "paragraph_count": 0, "paragraph_mismatch": 0, "too_long": 0,
             "same_as_english": 0}
    cands = []
    for md5, (pkgs, value) in xx.items():
        stats["translated"] += 1
        if md5 not in en:
            stats["no_english"] += 1
            continue
        en_pkgs, en_value = en[md5]
        src_d, ref_d = Description(en_value), Description(value)
        if src_d.has_verbatim() or ref_d.has_verbatim():
            stats["verbatim"] += 1
            continue
        src_p, ref_p = src_d.paragraphs(), ref_d.paragraphs()
        if not src_p or not ref_p:
            stats["empty"] += 1
            continue
        if not LONG_MIN_PARAS <= len(src_p) <= LONG_MAX_PARAS:
            stats["paragraph_count"] += 1
            continue
        if len(ref_p) != len(src_p):
            stats["paragraph_mismatch"] += 1
            continue
        src, ref = "\n\n".join(src_p), "\n\n".join(ref_p)
        if len(src.encode("utf-8")) > LONG_MAX_BYTES:
            stats["too_long"] += 1
            continue
        if src == ref:
            stats["same_as_english"] += 1
            continue
        cands.append({"md5": md5, "package": en_pkgs[0], "en": src, "ref": ref})
    before = len(cands)
    cands = unique_by_english(cands, "en")
    stats["duplicate_english"] = before - len(cands)
    stats["candidates"] = len(cands)
    return cands, stats


# --------------------------------------------------------------------------
# Output


def write_bytes_if_changed(path, data):
    old = None
    if os.path.exists(path):
        with open(path, "rb") as f:
            old = f.read()
    if old != data:
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)


def tsv_bytes(rows):
    out = []
    for r in rows:
        fields = [r["md5"], r["package"], r["en"], r["ref"]]
        for f in fields:
            assert clean_ok(f), f
        out.append("\t".join(fields) + "\n")
    return "".join(out).encode("utf-8")


def jsonl_bytes(rows):
    out = []
    for r in rows:
        obj = {"md5": r["md5"], "package": r["package"], "en": r["en"],
               "ref": r["ref"]}
        out.append(json.dumps(obj, ensure_ascii=False) + "\n")
    return "".join(out).encode("utf-8")


def non_ascii(rows):
    return sum(1 for r in rows if any(ord(c) > 127 for c in r["en"]))


def readme_text(ctx):
    rel = ctx["release"]
    rel_line = "Debian 12 \"bookworm\""
    if rel.get("Version"):
        rel_line += " (point release %s" % rel["Version"]
        if rel.get("Suite"):
            rel_line += ", suite \"%s\" at the time" % rel["Suite"]
        rel_line += ")"
    lines = []
    w = lines.append
    w("# Real English text with human translations")
    w("")
    w("English package descriptions from the Debian archive, each paired with")
    w("its human translation into German, French or Simplified Chinese. They")
    w("are a held-out set for checking translation quality on real, unseen")
    w("sentences.")
    w("")
    w("## Files")
    w("")
    w("| file | pairs | English with non-ASCII characters | content |")
    w("| --- | --- | --- | --- |")
    for name, count, na, what in ctx["files"]:
        w("| `%s` | %d | %d | %s |" % (name, count, na, what))
    w("")
    w("The `.tsv` files have one pair a line and four tab-separated columns, no")
    w("header: `md5`, `package`, `english`, `reference`. No field contains a tab")
    w("or a line break.")
    w("")
    w("`en-de.long.jsonl` has one JSON object a line:")
    w("`{\"md5\": ..., \"package\": ..., \"en\": ..., \"ref\": ...}`. `en` and `ref`")
    w("are the long descriptions (without the short one) as paragraphs: the")
    w("wrapped lines of a paragraph joined with single spaces (runs of blanks")
    w("made one space), paragraphs separated by one blank line (`\\n\\n`).")
    w("")
    w("`md5` is the archive's `Description-md5` of the English description;")
    w("`package` is the first (by name) binary package carrying it. The lines")
    w("are in the order of the seeded sample, so the first N lines of a file")
    w("are themselves a random subset.")
    w("")
    w("## Origin")
    w("")
    w("- Archive: %s," % rel_line)
    w("  component `main`, the lists `main/i18n/Translation-en`,")
    w("  `Translation-de`, `Translation-fr` and `Translation-zh_CN`, from the")
    w("  machine's configured Debian mirror.")
    if rel.get("Date"):
        w("- `Date:` of the archive's Release file: %s." % rel["Date"])
    w("- Lists fetched on %s (UTC)." % ctx["fetched_on"])
    w("- SHA-256 of the lists read (as stored, uncompressed unless noted):")
    for lang, name, digest in ctx["digests"]:
        w("  - `Translation-%s` (`%s`): `%s`" % (lang, name, digest))
    w("")
    w("## How to regenerate")
    w("")
    w("From the repository root, as root (apt-get update writes the partial")
    w("folder as the `_apt` user):")
    w("")
    w("```")
    w(REGEN_COMMAND)
    w("```")
    w("")
    w("It runs `apt-get update` with `APT_CONFIG` pointing at a configuration")
    w("of its own, so the lists, cache and state go to `build-heldout/apt/`")
    w("(git-ignored) and the system's apt state is left alone; the sources are")
    w("the machine's. `--no-fetch` reuses the lists already fetched there. With")
    w("the same lists two runs write byte-identical files. A later fetch may")
    w("bring newer lists, and so different pairs.")
    w("")
    w("## Selection")
    w("")
    w("Only simple filters, then a seeded sample (`random.Random(%d)`, a fresh" % ctx["seed"])
    w("generator for each file, over the candidates sorted by md5; Python %s)." % ctx["python"])
    w("")
    w("- A translated stanza is used only if its md5 is in `Translation-en`; an")
    w("  md5 with two different texts in one list is dropped.")
    w("- Short sets: the first line of each description. Both sides non-empty,")
    w("  without tabs or line breaks; the reference differs from the English;")
    w("  the English has %d to %d words (split on blanks); one pair per" % (SHORT_MIN_WORDS, SHORT_MAX_WORDS))
    w("  distinct English text (the lowest md5). %d pairs a language, or all if" % SHORT_COUNT)
    w("  fewer pass.")
    w("- Long set (German): the lines after the first. Neither side has verbatim")
    w("  lines (indented by two or more blanks: lists, code); the English has %d" % LONG_MIN_PARAS)
    w("  to %d paragraphs and the German the same number; the English text is at" % LONG_MAX_PARAS)
    w("  most %d bytes of UTF-8; the reference differs from the English; one pair" % LONG_MAX_BYTES)
    w("  per distinct English text. %d pairs." % LONG_COUNT)
    w("")
    w("Counts seen while filtering:")
    w("")
    w("```")
    for name, stats in ctx["stats"]:
        w("%s: %s" % (name, ", ".join("%s=%d" % kv for kv in stats.items())))
    w("```")
    w("")
    w("## Licence and credit")
    w("")
    w("The English package descriptions are written by the Debian package")
    w("maintainers and the upstream authors of the packages. The translations")
    w("are made by the contributors of the Debian Description Translation")
    w("Project (DDTP, <https://ddtp.debian.org/>). Both are distributed in the")
    w("Debian archive as part of the `main` archive's metadata (the")
    w("`Translation-*` index files), which Debian publishes freely for anyone to")
    w("use with apt; the DDTP translations are made available under the terms")
    w("of the Debian archive. No separate licence statement is known to come")
    w("with these index files. They are redistributed here unchanged in")
    w("wording (only re-flowed as described above), as a small sample, for")
    w("testing, with their origin noted above.")
    w("")
    return "\n".join(lines)


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--apt-dir", default=DEFAULT_APT_DIR,
                    help="folder for the fetched lists (default: %(default)s)")
    ap.add_argument("--out", default=DEFAULT_OUT_DIR,
                    help="output folder (default: %(default)s)")
    ap.add_argument("--no-fetch", action="store_true",
                    help="reuse the lists already in --apt-dir")
    ap.add_argument("--fetch-timeout", type=int, default=600,
                    help="seconds allowed for apt-get update")
    args = ap.parse_args()
    apt_dir = os.path.abspath(args.apt_dir)

    if args.no_fetch:
        if not os.path.exists(os.path.join(apt_dir, "fetched-on")):
            sys.exit("no fetched lists in %s; run without --no-fetch" % apt_dir)
        prepare_apt_dir(apt_dir)
    else:
        if shutil.which("apt-get") is None:
            sys.exit("apt-get not found")
        fetch(apt_dir, args.fetch_timeout)
    with open(os.path.join(apt_dir, "fetched-on"), encoding="utf-8") as f:
        fetched_on = f.read().strip()

    targets = find_translation_targets(apt_dir)
    missing = [lang for lang in ["en"] + list(LANGS) if lang not in targets]
    if missing:
        sys.exit("no %s %s Translation list for: %s"
                 % (CODENAME, COMPONENT, ", ".join(missing)))

    digests = []
    for lang in ["en"] + list(LANGS):
        with open(targets[lang], "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        digests.append((lang, os.path.basename(targets[lang]), digest))

    en, en_stanzas, en_conflicts = load_translations(targets["en"], "Description-en")
    bad_md5 = sum(1 for md5, (_p, v) in en.items() if not md5_matches(md5, v))
    print("Translation-en: %d stanzas, %d descriptions, %d md5 conflicts, "
          "%d md5 not matching the text" % (en_stanzas, len(en), en_conflicts, bad_md5))

    all_stats = [("Translation-en", {"stanzas": en_stanzas, "descriptions": len(en),
                                     "md5_conflicts": en_conflicts,
                                     "md5_not_matching_text": bad_md5})]
    outputs = []  # (file name, rows, kind, description)
    xx_by_lang = {}
    for lang, tag in LANGS.items():
        xx, stanzas, conflicts = load_translations(targets[lang], "Description-" + lang)
        xx_by_lang[lang] = xx
        cands, stats = short_candidates(en, xx)
        stats = dict({"stanzas": stanzas, "md5_conflicts": conflicts}, **stats)
        rows = pick(cands, SHORT_COUNT, SEED)
        name = "en-%s.short.tsv" % tag
        all_stats.append((name, stats))
        outputs.append((name, rows, "tsv",
                        "short descriptions, %s references" % {
                            "de": "German", "fr": "French",
                            "zh_CN": "Simplified Chinese"}[lang]))

    cands, stats = long_candidates(en, xx_by_lang[LONG_LANG])
    rows = pick(cands, LONG_COUNT, SEED)
    name = "en-%s.long.jsonl" % LANGS[LONG_LANG]
    all_stats.append((name, stats))
    outputs.append((name, rows, "jsonl",
                    "long descriptions as paragraphs, German references"))

    os.makedirs(args.out, exist_ok=True)
    files = []
    for name, rows, kind, what in outputs:
        data = tsv_bytes(rows) if kind == "tsv" else jsonl_bytes(rows)
        write_bytes_if_changed(os.path.join(args.out, name), data)
        files.append((name, len(rows), non_ascii(rows), what))

    ctx = {
        "release": release_info(targets["en"]),
        "fetched_on": fetched_on,
        "digests": digests,
        "seed": SEED,
        "python": "%d.%d" % sys.version_info[:2],
        "stats": all_stats,
        "files": files,
    }
    write_bytes_if_changed(os.path.join(args.out, "README.md"),
                           readme_text(ctx).encode("utf-8"))

    for name, stats in all_stats:
        print("%s: %s" % (name, ", ".join("%s=%d" % kv for kv in stats.items())))
    for name, count, na, _what in files:
        print("%-20s %4d pairs, %3d with non-ASCII English" % (name, count, na))
    print("written to %s" % args.out)


if __name__ == "__main__":
    main()
