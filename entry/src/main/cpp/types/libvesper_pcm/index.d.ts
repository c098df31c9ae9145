/**
 * Native module "vesper_pcm": mono 16-bit PCM from an audio file. Its
 * functions are not available yet.
 */
export {};
