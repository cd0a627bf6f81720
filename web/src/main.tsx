import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App, loadFirstScreen } from "./shell/App";
import { startStores } from "./stores/startup";
import "./ui/theme.css";

startStores();

function render() {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// The first screen's chunk first: React then paints it at once, with no
// fallback in between. Rendering goes on if it cannot be had (the shell tries again).
loadFirstScreen().then(render, render);
