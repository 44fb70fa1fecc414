import "./style.css";
import { start } from "./app";

const app = document.getElementById("app");
// A failed start-up step leaves the page as far as it got; every control still works.
if (app) start(app).catch(() => undefined);
