#!/usr/bin/env python3
"""Number words for 0..999,999 in English (source), German and Chinese.

Conventions, applied everywhere the training data and the held-out set are made:

English (British style): hyphenated tens ("ninety-nine"), "and" after
"hundred" when something follows it ("three hundred and five"), and "and"
after "thousand" when only a value below one hundred follows
("four thousand and twelve", but "four thousand one hundred").

German: the whole number is one lowercase word, "ein" is always written
("einhundert", "eintausend"), "eins" only at the very end ("einhunderteins"),
"ß" in "dreißig": 4012 -> "viertausendzwölf".

Chinese: 万/千/百/十 positions, a bare "十" only when it starts the number
("十二", "十二万", but "一百一十二"), one "零" for each run of missing
positions between two spoken ones ("一千零五", "一万零五百", "十万零一十").

    python3 tools/model/numbers.py --lang de 4012
"""
import argparse
import sys

MAX_NUMBER = 999_999

_EN_ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven",
            "eight", "nine", "ten", "eleven", "twelve", "thirteen", "fourteen",
            "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
_EN_TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy",
            "eighty", "ninety"]


def _en_below_100(n):
    if n < 20:
        return _EN_ONES[n]
    tens, ones = divmod(n, 10)
    return _EN_TENS[tens] + ("-" + _EN_ONES[ones] if ones else "")


def _en_below_1000(n):
    hundreds, rest = divmod(n, 100)
    if not hundreds:
        return _en_below_100(rest)
    words = _EN_ONES[hundreds] + " hundred"
    if rest:
        words += " and " + _en_below_100(rest)
    return words


def english(n):
    _check(n)
    thousands, rest = divmod(n, 1000)
    if not thousands:
        return _en_below_1000(rest)
    words = _en_below_1000(thousands) + " thousand"
    if rest:
        words += (" and " if rest < 100 else " ") + _en_below_1000(rest)
    return words


_DE_ONES = ["null", "ein", "zwei", "drei", "vier", "fünf", "sechs", "sieben",
            "acht", "neun", "zehn", "elf", "zwölf", "dreizehn", "vierzehn",
            "fünfzehn", "sechzehn", "siebzehn", "achtzehn", "neunzehn"]
_DE_TENS = ["", "", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig",
            "siebzig", "achtzig", "neunzig"]


def _de_below_1000(n):
    """Words for 1..999 with "ein" for a final one (the caller fixes "eins")."""
    hundreds, rest = divmod(n, 100)
    words = _DE_ONES[hundreds] + "hundert" if hundreds else ""
    if rest >= 20:
        tens, ones = divmod(rest, 10)
        words += (_DE_ONES[ones] + "und" if ones else "") + _DE_TENS[tens]
    elif rest:
        words += _DE_ONES[rest]
    return words


def german(n):
    _check(n)
    if n == 0:
        return "null"
    thousands, rest = divmod(n, 1000)
    words = _de_below_1000(thousands) + "tausend" if thousands else ""
    if rest:
        words += _de_below_1000(rest)
        if rest % 100 == 1:
            words += "s"  # "eins" only at the very end
    return words


_ZH_DIGITS = "零一二三四五六七八九"
_ZH_UNITS = ["", "十", "百", "千"]


def _zh_group(n, leading):
    """A group of up to four digits; leading: it starts the whole number."""
    digits = [(n // 10 ** p) % 10 for p in range(3, -1, -1)]  # 千 百 十 个
    out = []
    pending_zero = False
    for idx, d in enumerate(digits):
        power = 3 - idx
        if d == 0:
            if out or not leading:  # something was spoken before this group
                pending_zero = True
            continue
        if pending_zero:
            out.append("零")
        pending_zero = False
        if d == 1 and power == 1 and not out and leading:
            out.append("十")  # 十二, 十二万
        else:
            out.append(_ZH_DIGITS[d] + _ZH_UNITS[power])
    return "".join(out)


def chinese(n):
    _check(n)
    if n == 0:
        return "零"
    high, low = divmod(n, 10000)
    if not high:
        return _zh_group(low, leading=True)
    words = _zh_group(high, leading=True) + "万"
    if low:
        words += _zh_group(low, leading=False)
    return words


def _check(n):
    if not isinstance(n, int) or not 0 <= n <= MAX_NUMBER:
        raise ValueError("number out of range 0..%d: %r" % (MAX_NUMBER, n))


LANGS = {"en": english, "de": german, "zh": chinese}
# target language token -> function
TARGETS = {">>de<<": german, ">>zh<<": chinese}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lang", choices=sorted(LANGS), default="de")
    ap.add_argument("numbers", nargs="+", type=int)
    args = ap.parse_args(argv)
    for n in args.numbers:
        print(LANGS[args.lang](n))


if __name__ == "__main__":
    sys.exit(main())
