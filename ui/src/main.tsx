import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installBridge, invoke } from "./bridge";
import { ConfigProvider } from "./config";
import { installFocusHandling, refocus } from "./focus";
import { Frame } from "./frame/Frame";
import { SignInGate } from "./gate/SignInGate";
import { chooseLanguage, initTexts, systemLanguages } from "./i18n";
import { LayerView } from "./layer/LayerView";
import { followLanguage, registerMenuEvents } from "./menu";
import "./style.css";

const SHOW_AFTER_MS = 50;

// Only the value true makes a layer page; the string "true" does not.
const layer = (window as unknown as { __VELK_LAYER__?: unknown }).__VELK_LAYER__ === true;

async function start() {
  installBridge();
  if (layer) document.documentElement.classList.add("velk-layer");
  document.addEventListener("contextmenu", (event) => event.preventDefault(), true);
  await initTexts(chooseLanguage(systemLanguages()));
  followLanguage(!layer);
  if (!layer) registerMenuEvents();

  const root = createRoot(document.getElementById("root")!);
  if (layer) {
    root.render(<StrictMode><div data-layer><LayerView /></div></StrictMode>);
    return;
  }
  root.render(
    <StrictMode>
      <ConfigProvider>
        <SignInGate>
          <Frame />
        </SignInGate>
      </ConfigProvider>
    </StrictMode>,
  );
  installFocusHandling();
  setTimeout(async () => {
    await invoke("show_main_window").catch((failure) => console.error("show_main_window failed:", failure));
    refocus("post-show-main-window");
  }, SHOW_AFTER_MS);
}

start();
