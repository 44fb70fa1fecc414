import "./style.css";
import { getBundleType, getVersion, invoke } from "./bridge";

// Placeholder until the page lands: proves the document, script and bridge work end to end.
const app = document.querySelector<HTMLElement>("#app");
if (app) {
  app.textContent = "Quorvel Print";
  Promise.all([getVersion(), getBundleType(), invoke("get_status")])
    .then(([version, bundle]) => {
      app.textContent = `Quorvel Print ${version} · ${bundle}`;
    })
    .catch((error: unknown) => {
      app.textContent = String(error);
    });
}
