// Calls the declarations must refuse; type-checked by the tests, expected to fail.
import vt from 'libvesper_translate.so';

const handle: string = vt.open('e', 'd', 't', '>>de<<', 4);
const text: string = vt.translate(1, 'x');
vt.translate('1', 'x', 8);
export { handle, text };
