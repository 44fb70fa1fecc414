// The page's one template, written once into #app before any command is sent.

const template = `
<div class="shell">
  <header>
    <div class="brand">
      <div class="mark">QV</div>
      <div>
        <h1>Quorvel Print</h1>
        <p class="subtitle">Digital barcode capture before the label leaves the printer.</p>
      </div>
    </div>
    <div id="status-pill" class="status"><span class="dot"></span><span>Loading</span></div>
  </header>
  <div class="grid">
    <section class="card">
      <div class="card-head"><h2>Capture</h2><span class="muted">RAW + spool routes</span></div>
      <div class="card-body">
        <div class="fields">
          <label>Capture mode
            <select id="mode">
              <option value="raw-proxy">RAW 9100 proxy</option>
              <option value="spool-folder">Spool / virtual-printer drop</option>
              <option value="both">Both routes</option>
            </select>
          </label>
          <label>Listen address
            <input id="listenAddr" type="text" placeholder="127.0.0.1:9100" />
          </label>
          <label>Forward to installed printer
            <select id="forwardPrinter"><option value="">Choose a printer…</option></select>
            <span id="forward-printer-help" class="help">Select the physical printer that should receive the original print bytes.</span>
          </label>
          <label>RAW/TCP destination
            <input id="forwardAddr" type="text" placeholder="10.0.0.50:9100" />
            <span class="help">Auto-filled for network printers. Keep as the manual fallback for USB/shared queues.</span>
          </label>
          <label>Spool capture folder
            <input id="spoolDir" type="text" placeholder="C:\\Users\\me\\QuorvelPrint\\spool" />
            <span class="help">Accepts .zpl, .raw, .prn and .spl drops from a virtual/print-to-file route.</span>
          </label>
        </div>
        <div class="printer-setup">
          <div>
            <strong>System printer</strong>
            <span id="virtual-printer-state" class="muted">Checking whether Quorvel Print is installed…</span>
            <small class="muted">Creates a printer named <b>Quorvel Print</b> in the normal OS print dialog and routes it into the local RAW listener.</small>
          </div>
          <div class="actions printer-actions">
            <button id="refresh-printers" class="btn">Refresh printers</button>
            <button id="install-printer" class="btn blue">Create / repair Quorvel Print</button>
            <button id="remove-printer" class="btn stop">Remove printer</button>
          </div>
        </div>
        <div class="actions">
          <button id="save" class="btn">Save settings</button>
          <button id="start" class="btn primary">Start capture</button>
          <button id="stop" class="btn stop">Stop</button>
        </div>
      </div>
    </section>
    <section class="card">
      <div class="card-head"><h2>Quorvel</h2><span class="muted">Device login</span></div>
      <div class="card-body">
        <div class="metrics">
          <div class="metric"><b id="job-count">0</b><span>Jobs</span></div>
          <div class="metric"><b id="code-count">0</b><span>Codes</span></div>
          <div class="metric"><b id="pending-count">0</b><span>Pending</span></div>
        </div>
        <div class="login-box">
          <div id="login-state" class="muted">Not signed in.</div>
          <div id="login-code" class="login-code"></div>
          <div class="actions">
            <button id="login" class="btn blue">Sign in</button>
            <button id="sync" class="btn">Sync now</button>
          </div>
        </div>
        <details style="margin-top: 14px">
          <summary class="muted">Connection settings</summary>
          <div class="fields" style="margin-top: 12px">
            <label class="full">Quorvel API <input id="apiBaseUrl" type="text" /></label>
            <label class="full">Keycloak issuer <input id="issuer" type="text" /></label>
            <label>Desktop client <input id="clientId" type="text" /></label>
            <label>Station ID <input id="stationId" type="text" placeholder="optional" /></label>
          </div>
        </details>
        <div class="update-box">
          <div>
            <strong>App updates</strong>
            <span id="version-label" class="muted">Version …</span>
            <small id="update-state" class="muted">Checking for updates shortly after startup.</small>
          </div>
          <div class="actions update-actions">
            <button id="check-update" class="btn">Check for updates</button>
            <button id="install-update" class="btn blue" hidden>Download &amp; restart</button>
          </div>
          <div id="update-progress" class="update-progress" hidden><span></span></div>
        </div>
      </div>
    </section>
    <section class="card" style="grid-column: 1 / -1">
      <div class="card-head"><h2>Recent print jobs</h2><span id="job-hint" class="muted">Waiting for capture</span></div>
      <div class="card-body"><div id="jobs" class="jobs"></div></div>
    </section>
  </div>
</div>`;

export function writeTemplate(app: HTMLElement): void {
  app.innerHTML = template;
}
