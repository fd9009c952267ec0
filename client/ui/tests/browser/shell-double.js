// Injected before the page's scripts: stands in for the client's bridge global, so the browser
// tests can drive the page in its in-client mode. Every call is recorded in window.__ipcCalls;
// window.__ipc controls the answers and emits client events.
(() => {
  const calls = [];
  const handlers = {};
  const game = {
    id: "maplestory-classic-world",
    name: "Global MapleStory Classic World",
    publisher: "NEXON",
    regionLabel: "미국 서버",
    launcher: "nxl://",
    installed: true,
    exePath: "/home/player/Games/maplestorycw/appdata/MapleStory.exe",
    running: false,
    installHint: "C:\\Nexon\\Library\\maplestorycw",
    image: null,
  };
  const control = {
    serviceUp: false,
    hidden: false,
    approved: false,
    logins: [],
    history: [],
    prefs: { closeAction: "ask", notifications: true, stopWhenGameExits: false, trayHintShown: false },
    state: {
      device: { name: "linux-pc", email: "player@pomu.gg", address: "10.66.66.10", node: "relay:51820" },
      driver: { installed: true, version: "3.6.2" },
      driverInstalling: false,
      games: [game],
      session: null,
      warnings: [],
      lastError: null,
      serviceVersion: "0.1.0",
      linkAssist: true,
      update: null,
    },
    emit(event) {
      for (const h of handlers[event] ?? []) h(null);
    },
  };
  window.__ipcCalls = calls;
  window.__ipc = control;
  window.__POMU_IPC__ = {
    invoke(op, args) {
      calls.push(args === undefined ? [op] : [op, args]);
      switch (op) {
        case "service_call": {
          if (!control.serviceUp) return Promise.reject("Connection refused (os error 111)");
          const cmd = args.request.cmd;
          if (cmd === "state") return Promise.resolve({ kind: "state", state: JSON.parse(JSON.stringify(control.state)) });
          if (cmd === "history") return Promise.resolve({ kind: "history", samples: control.history });
          if (cmd === "login") {
            control.logins.push(args.request);
            if (!control.approved) return Promise.resolve({ kind: "pending" });
            const { email, name } = args.request;
            control.state.device = { name, email, address: "10.66.66.10", node: "relay:51820" };
          }
          return Promise.resolve({ kind: "ok" });
        }
        case "get_prefs":
          return Promise.resolve({ ...control.prefs });
        case "set_prefs":
          control.prefs = { ...args.prefs };
          return Promise.resolve(null);
        case "started_hidden":
          return Promise.resolve(control.hidden);
        case "computer_name":
          return Promise.resolve("linux-pc");
        case "game_icon":
          return Promise.reject("no icon");
        case "autostart|is_enabled":
          return Promise.resolve(false);
        default:
          return Promise.resolve(null);
      }
    },
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {
        handlers[event] = handlers[event].filter((h) => h !== handler);
      });
    },
  };
})();
