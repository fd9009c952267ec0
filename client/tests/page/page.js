// A small page for testing the shell: it shows the window unless started hidden, records
// the client's events, and reports every blocked request of the security policy.
const ipc = window.__POMU_IPC__;
const seen = (window.__seen = []);

function record(line) {
  seen.push(line);
  console.log("page: " + line);
  const item = document.createElement("li");
  item.textContent = line;
  document.getElementById("log").appendChild(item);
}

document.addEventListener("securitypolicyviolation", (e) => {
  record("blocked " + e.violatedDirective + " " + e.blockedURI);
});

async function main() {
  if (!ipc) {
    record("no bridge");
    return;
  }
  for (const name of ["close-requested", "confirm-stop", "confirm-quit"]) {
    await ipc.listen(name, () => record("event " + name));
  }
  const hidden = await ipc.invoke("started_hidden");
  record("ready hidden=" + hidden);
  if (!hidden) await ipc.invoke("window|show");
}

main().catch((e) => record("error " + e));
