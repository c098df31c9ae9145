// The input lines of `vesper translate`: split at \n, a \r before it dropped,
// nothing after a final \n.
//
// A line is kept up to LINE_KEEP UTF-16 code units, far more than the
// translator reads of a text (its first 4095 bytes of UTF-8, never more than
// 4095 code units), so cutting changes no translation; it bounds the memory a
// line without a newline can take, and --echo and --json show the kept part.
// Each line comes as { text, blank }: blank when the whole line, cut part
// included, is whitespace, so a cut line of spaces followed by words is not
// taken for a blank one. A line that was cut also has cut: true, so that the
// command can say so.

export const LINE_KEEP = 65536;

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// Splits a stream of text chunks into lines in time linear in its length:
// each chunk is searched once for its own newlines, and the unfinished line
// is held as a list of its kept parts, joined once when it ends.
export class LineSplitter {
  constructor(keep = LINE_KEEP) {
    this.keep = keep;
    this.parts = [];
    this.kept = 0;
    this.cut = false;
    this.textBeyond = false;
  }

  // Code units held for the unfinished line: at most keep + 1 (one more, so
  // that a \r ending a line of exactly keep units can still be dropped).
  get pendingLength() { return this.kept; }

  // The lines that chunk completes.
  push(chunk) {
    const lines = [];
    let start = 0;
    for (let end = chunk.indexOf('\n'); end >= 0; end = chunk.indexOf('\n', start)) {
      this.add(chunk, start, end);
      lines.push(this.finish());
      start = end + 1;
    }
    this.add(chunk, start, chunk.length);
    return lines;
  }

  // The last line when the input does not end in a newline, else null.
  end() {
    return this.kept > 0 || this.cut ? this.finish() : null;
  }

  add(chunk, start, end) {
    const room = Math.max(0, this.keep + 1 - this.kept);
    const keptEnd = Math.min(end, start + room);
    if (keptEnd > start) {
      this.parts.push(chunk.slice(start, keptEnd));
      this.kept += keptEnd - start;
    }
    if (keptEnd < end) {
      this.cut = true;
      if (!this.textBeyond) this.textBeyond = /\S/.test(chunk.slice(keptEnd, end));
    }
  }

  finish() {
    let text = this.parts.length === 1 ? this.parts[0] : this.parts.join('');
    if (!this.cut && text.endsWith('\r')) text = text.slice(0, -1);
    const blank = !this.textBeyond && text.trim() === '';
    if (text.length > this.keep) {
      text = text.slice(0, this.keep);
      this.cut = true;
    }
    if (this.cut && text.length > 0 && isHighSurrogate(text.charCodeAt(text.length - 1))) text = text.slice(0, -1);
    const line = this.cut ? { text, blank, cut: true } : { text, blank };
    this.parts = [];
    this.kept = 0;
    this.cut = false;
    this.textBeyond = false;
    return line;
  }
}

// The lines of one whole text (a command-line argument), as LineSplitter
// gives them; an empty text is one empty line.
export function splitText(text, keep = LINE_KEEP) {
  if (text === '') return [{ text: '', blank: true }];
  const splitter = new LineSplitter(keep);
  const lines = splitter.push(text);
  const last = splitter.end();
  if (last !== null) lines.push(last);
  return lines;
}

// The lines of a readable stream as they arrive.
export async function* streamLines(stream, keep = LINE_KEEP) {
  stream.setEncoding('utf8');
  const splitter = new LineSplitter(keep);
  for await (const chunk of stream) yield* splitter.push(chunk);
  const last = splitter.end();
  if (last !== null) yield last;
}
