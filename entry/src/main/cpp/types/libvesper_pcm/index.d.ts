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
export const open: (path: string, sampleRate?: number) => number;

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
 * keeps memory small for files of any length.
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
export const openFd: (fd: number, offset: number, length: number, sampleRate?: number) => number;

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
 * does nothing. Reads of readAsync still waiting on it are rejected with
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
 * a decoder that stalled, 106 "读取已取消", 3 "内存不足"; 0 when nothing has
 * failed on this thread (the README's table). A rejected readAsync carries the
 * name as its `code` ("VESPER_PCM_CANCELLED").
 */
export const lastErrorCode: () => number;

/**
 * Rejects the readAsync calls this thread made on the handle that still wait,
 * with "读取已取消" (code "VESPER_PCM_CANCELLED"); a read already running
 * finishes its chunk. The handle stays open and reads on from where it was.
 */
export const cancel: (handle: number) => void;
