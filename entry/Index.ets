// The package's two native modules, for the app's code:
//   import { vesperTranslate, vesperPcm } from 'vesper';
import vesperTranslate from 'libvesper_translate.so';
import vesperPcm from 'libvesper_pcm.so';

export { vesperTranslate, vesperPcm };
