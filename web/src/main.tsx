import "./ui/theme.css";
import "./shell/shell.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { loadLanguage, startLanguage } from "./i18n";
import { App, loadFirstScreen } from "./shell/App";
import { startStores } from "./stores/startup";
import { markFontPlatform } from "./ui/fonts";
import { watchMotion } from "./ui/motion";

markFontPlatform();
startStores();
watchMotion();

function render() {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// The first screen's chunk and its language first, side by side: React then
// paints it at once, with no fallback in between. Rendering goes on if either
// cannot be had (the shell and the texts try again).
Promise.all([loadFirstScreen(), loadLanguage(startLanguage())]).then(render, render);
