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
export { handle, text, pcmHandle, samples };
