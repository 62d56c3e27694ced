// The entry module: replaces the first frame once the page is ready.
import { App } from "./app.js";

const app = new App();
app.start().catch((err) => {
  // A start that fails leaves its reason where the shell's log finds it.
  throw err;
});
