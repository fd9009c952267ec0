// The page's side of the bridge: one global, window.__POMU_IPC__, over the one channel
// object "pomu". Injected before any page script runs.
(function () {
  "use strict";
  if (window.__POMU_IPC__ || window.top !== window) return;
  var pending = new Map();
  var handlers = new Map(); // event name -> Map(listener id -> handler)
  var nextCall = 1;

  var channel = new Promise(function (resolve) {
    function connect() {
      if (typeof qt === "undefined" || !qt.webChannelTransport) {
        setTimeout(connect, 0);
        return;
      }
      new QWebChannel(qt.webChannelTransport, function (ch) {
        var pomu = ch.objects.pomu;
        pomu.reply.connect(function (id, ok, json) {
          var call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          var value;
          try { value = JSON.parse(json); } catch (e) { value = json; }
          if (ok) call.resolve(value); else call.reject(value);
        });
        pomu.event.connect(function (name, json) {
          var listeners = handlers.get(name);
          if (!listeners) return;
          var payload = null;
          try { payload = JSON.parse(json); } catch (e) { payload = null; }
          Array.from(listeners.values()).forEach(function (handler) {
            try { handler(payload); } catch (e) { console.error(e); }
          });
        });
        resolve(pomu);
      });
    }
    connect();
  });

  function invoke(op, args) {
    return channel.then(function (pomu) {
      return new Promise(function (resolve, reject) {
        var id = nextCall++;
        pending.set(id, { resolve: resolve, reject: reject });
        pomu.call(id, String(op), JSON.stringify(args === undefined ? {} : args));
      });
    });
  }

  function listen(event, handler) {
    return invoke("event|listen", { event: event }).then(function (id) {
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return function () {
        var listeners = handlers.get(event);
        if (listeners) listeners.delete(id);
        return invoke("event|unlisten", { event: event, id: id });
      };
    });
  }

  Object.defineProperty(window, "__POMU_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
})();
