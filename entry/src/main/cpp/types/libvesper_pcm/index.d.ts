/**
 * Native module "vesper_pcm": mono 16-bit PCM decoded from the first audio
 * track of a file (any container and codec the platform's media framework
 * reads: MP3, AAC/M4A, FLAC, WAV, Ogg ...), resampled to the rate asked for.
 * readAsync decodes on background threads and answers with a Promise, so it
 * may be called from the UI thread; every other function runs on the calling
 * thread and blocks it until done (read decodes as much as the chunk needs),
 * so call it from a TaskPool task or a Worker, not the UI thread. Nothing
 * throws: failures come back as 0 or an empty buffer, with the reason logged
 * (HiLog, domain 0xF001, tag VesperPcm).
 */

/**
 * Opens a file and its decoder. sampleRate is the rate of the samples read()
 * gives, in Hz; missing, 0, negative, NaN or not a number: 16000; above
 * 384000 (2 ** 40 and Infinity included): 384000. The source's
 * sample rate, channel count and sample format are logged on success.
 * Returns a handle, or 0 when the file cannot be opened, is no media
 * container, has no audio track, or its decoder does not start.
 * The handle is valid on every thread. Until another thread has used it, the
 * stream belongs to the thread that opened it: when that thread's script
 * environment ends (a Worker ends), the streams it opened that no other
 * thread has used are closed, as close() would close them.
 */
export const open: (path: string, sampleRate?: number | PcmOptions) => number;

/**
 * The options object open() and openFd() take in place of the rate. Fields
 * of other names are not read. A field of the wrong type or value, or one
 * whose getter throws, fails the open: 0, with "选项无效: NAME" logged (the
 * exception is cleared; nothing is thrown).
 */
export interface PcmOptions {
  /** Output rate in Hz, as the number argument: missing, 0, negative or NaN: 16000; above 384000: 384000. */
  sampleRate?: number;
  /**
   * 'pick' (default): the source frame under each output sample, bit for bit
   * what open(path, rate) gives. 'filtered': a windowed-sinc low-pass at the
   * same positions (the same number of samples, no delay): flat within
   * +-0.1 dB below 0.45 x the lower of the two rates, at least 70 dB down
   * above 0.55 x it.
   */
  resample?: 'pick' | 'filtered';
  /**
   * 's16' (default): read() gives int16 samples. 'f32': float32 in [-1, 1),
   * to be viewed as `new Float32Array(buffer)`; from 'pick' the int16 values
   * / 32768, from 'filtered' the filter's own output.
   */
  format?: 's16' | 'f32';
}

/**
 * Facts of a stream's audio track and its container, as the platform's media
 * framework states them at open(). A field the file does not state is
 * absent, never estimated.
 */
export interface PcmInfo {
  /** The track's sample rate, Hz. */
  sampleRate?: number;
  channels?: number;
  /** The track's samples: 'u8', 's16', 's24', 's32' or 'f32' (planar or interleaved alike). */
  sampleFormat?: string;
  /** The codec's MIME type: 'audio/mpeg', 'audio/mp4a-latm', 'audio/flac', 'audio/vorbis', 'audio/opus', 'audio/raw' ... */
  codec?: string;
  /** The track's duration (else the container's), milliseconds. */
  durationMs?: number;
  /** Bits per second, the track's (else the container's). */
  bitrate?: number;
  /** One codec frame, milliseconds: how far the first sample after seek() may lie from the time asked. */
  seekPrecisionMs?: number;
}

/** The stream's facts; null for a handle that is not open. */
export const info: (handle: number) => PcmInfo | null;

/**
 * Moves the stream so that the next read starts at the first sample at or
 * after ms milliseconds from its start (seek(h, 0) starts it over), within
 * one codec frame. What was decoded and not yet read is dropped. A time at
 * or past the end (Infinity too) gives true, and every later read is empty
 * until a seek back. false, with nothing changed, for a negative, NaN or
 * non-number time, a handle that is not open, or a source that cannot seek
 * there. Runs on the calling thread; a readAsync() already waiting may run
 * before or after it: seekAsync() is the seek ordered with them.
 */
export const seek: (handle: number, ms: number) => boolean;

/**
 * seek() in the handle's queue of readAsync() calls, on a background thread:
 * it runs after every readAsync() and seekAsync() made on the handle before
 * it and before every one made after it, so `readAsync(h, n); seekAsync(h, 0);
 * readAsync(h, n)` gives the first n samples twice. The Promise resolves with
 * what seek() would return: false at once for a negative, NaN or non-number
 * time or handle 0, false for a handle that is not open, true for a time at or
 * past the end (2 ** 53 and Infinity too; later reads are empty). It rejects
 * only as a waiting readAsync() does: close() rejects it with "句柄已关闭"
 * (code "VESPER_CLOSED") and cancel() with "读取已取消", and the stream is then
 * not moved.
 */
export const seekAsync: (handle: number, ms: number) => Promise<boolean>;

/**
 * Reads the next samples: an ArrayBuffer of n <= count little-endian int16
 * mono samples at the handle's rate, to be viewed as `new Int16Array(buffer)`.
 * One read gives at most 4194304 samples (8 MiB): a larger count gets that
 * many, and the rest comes with the next reads. Below that bound n is exactly
 * count until the end of the stream. A byteLength of 0 means nothing more,
 * and only that: the end (a damaged stretch in the middle does not end the
 * stream; a decoder that stopped answering does, for good), a handle that is
 * not open, or a count less than 1 (or NaN, or not a number). A count beyond
 * the int32 range counts as its nearest end, never modulo 2 ** 32: 2 ** 32 + 5
 * or Infinity asks for as many as there are. undefined means that this read failed
 * for want of memory: nothing it could not hand out is lost, and a later read
 * goes on from there. Reading in chunks (16000 samples are 1 s at 16 kHz)
 * keeps memory small for files of any length. A handle opened with
 * { format: 'f32' } gets n float32 samples (4 bytes each, `new Float32Array(buffer)`) instead.
 */
export const read: (handle: number, count: number) => ArrayBuffer | undefined;

/**
 * Opens length bytes from offset of an open file descriptor, as open() opens
 * a file: for audio shipped in the app, with the fd, offset and length of
 * resourceManager.getRawFd(). The module reads through a duplicate of fd of
 * its own: the descriptor stays the caller's, who may close it (closeRawFd())
 * as soon as openFd returns. fd, offset and length must be whole numbers; a
 * negative or fractional one, a descriptor that is not open for reading or
 * not of a regular file, or a range that ends beyond the file fails like a
 * file that cannot be opened (0, logged "打不开文件"); an empty range fails as
 * an empty file does (0, nothing logged). sampleRate as for open().
 */
export const openFd: (fd: number, offset: number, length: number, sampleRate?: number | PcmOptions) => number;

/**
 * read() on a background thread: the Promise resolves with the ArrayBuffer
 * read() would have returned (at most 4194304 samples), an empty one at the
 * end of the stream and for a count less than 1 or a handle that is not open,
 * and rejects with an Error where read() gives undefined. Reads of one handle run
 * one at a time, in the order made, so several may be in flight and their
 * buffers follow each other in the stream; other handles decode side by
 * side. close() rejects the reads still waiting on the handle with an Error
 * "句柄已关闭"; one already running finishes first.
 */
export const readAsync: (handle: number, count: number) => Promise<ArrayBuffer>;

/**
 * Closes a handle and releases its decoder. 0, a closed or an unknown handle
 * does nothing. Calls of readAsync and seekAsync still waiting on it are rejected with
 * "句柄已关闭"; the decoder is released once the one running has finished.
 */
export const close: (handle: number) => void;

/**
 * The library's version, "MAJOR.MINOR.PATCH", the same as that of
 * "vesper_translate" from the same build. Runs on the calling thread and does
 * not block.
 */
export const version: () => string;

/**
 * The text of the calling thread's last warning line (the reason open() or
 * openFd() gave 0: "打不开文件", "文件里没有音频轨", "建解码器失败 mime=...",
 * ...): the log line's words. Empty when nothing has failed on this thread.
 */
export const lastError: () => string;

/**
 * The code of lastError(): 100 "打不开文件", 101 "建 AVSource 失败", 102
 * "文件里没有音频轨", 103 "建解码器失败 mime=...", 104 "解码器启动失败", 105
 * a decoder that stalled, 106 "读取已取消", 107 "选项无效: NAME" (an options
 * object open() or openFd() refused), 3 "内存不足"; 0 when nothing has
 * failed on this thread (the README's table). A rejected readAsync carries the
 * name as its `code` ("VESPER_PCM_CANCELLED").
 */
export const lastErrorCode: () => number;

/**
 * Rejects the readAsync and seekAsync calls this thread made on the handle that still wait,
 * with "读取已取消" (code "VESPER_PCM_CANCELLED"); a read already running
 * finishes its chunk. The handle stays open and reads on from where it was.
 */
export const cancel: (handle: number) => void;
