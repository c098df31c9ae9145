// A static library module (HAR): the hvigor plugin's own tasks, nothing added.
import { harTasks } from '@ohos/hvigor-ohos-plugin';

export default {
  system: harTasks,
  plugins: []
};
