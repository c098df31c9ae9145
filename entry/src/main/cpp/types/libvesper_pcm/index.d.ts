/**
 * Native module "vesper_pcm": mono 16-bit PCM decoded from the first audio
 * track of a file (any container and codec the platform's media framework
 * reads: MP3, AAC/M4A, FLAC, WAV, Ogg ...), resampled to the rate asked for.
 * Every function runs on the calling thread and blocks it until done (read
 * decodes as much as the chunk needs), so call it from a TaskPool task or a
 * Worker, not the UI thread. Nothing throws: failures come back as 0 or an
 * empty buffer, with the reason logged (HiLog, domain 0xF001, tag VesperPcm).
 */

/**
 * Opens a file and its decoder. sampleRate is the rate of the samples read()
 * gives, in Hz; missing, 0, negative or not a number: 16000; above 384000:
 * 384000. The source's
 * sample rate, channel count and sample format are logged on success.
 * Returns a handle, or 0 when the file cannot be opened, is no media
 * container, has no audio track, or its decoder does not start.
 */
export const open: (path: string, sampleRate?: number) => number;

/**
 * Reads the next samples: an ArrayBuffer of n <= count little-endian int16
 * mono samples at the handle's rate, to be viewed as `new Int16Array(buffer)`.
 * n is exactly count until the end of the stream. A byteLength of 0 means
 * nothing more: the end, a decoder that stopped, a handle that is not open,
 * or a count less than 1. Reading in chunks (16000 samples are 1 s at
 * 16 kHz) keeps memory small for files of any length.
 */
export const read: (handle: number, count: number) => ArrayBuffer;

/** Closes a handle and releases its decoder. 0, a closed or an unknown handle does nothing. */
export const close: (handle: number) => void;
