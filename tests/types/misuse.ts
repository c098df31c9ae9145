// Calls the declarations must refuse; type-checked by the tests, expected to fail.
import vt from 'libvesper_translate.so';
import vp from 'libvesper_pcm.so';

const handle: string = vt.open('e', 'd', 't', '>>de<<', 4);
const text: string = vt.translate(1, 'x');
vt.translate('1', 'x', 8);

const pcmHandle: string = vp.open('a.mp3', 16000);
vp.open('a.mp3', '16000');
const samples: Int16Array = vp.read(1, 16000);
vp.read(1);
vp.close('1');

const awaited: string = vt.translateAsync(1, 'x');
vt.translateAsync(1, 'x').then((translation: number) => translation);
vt.openFromBuffers('encoder.onnx', new ArrayBuffer(1), new Uint8Array(1), '', 4);
vt.openFromBuffers(new ArrayBuffer(1), new ArrayBuffer(1), new ArrayBuffer(1), '');
const chunk: ArrayBuffer = vp.readAsync(1, 16000);
vp.readAsync(1);
vp.openFd(3, 0);
vp.openFd('3', 0, 100);
vt.translateBatch(1, ['x'], { beams: '4' });
vp.open('a.mp3', { resample: 'linear' });
vp.seek(1, '100');
const facts: string = vp.info(1);
export { handle, text, pcmHandle, samples, awaited, chunk, facts };
