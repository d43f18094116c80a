// The minimal page of the engine: takes the launch token from "#session=...", trades it for the
// session cookie, shows the engine's state and follows the event stream.
"use strict";

function show(id, text, state) {
  const el = document.getElementById(id);
  el.textContent = text;
  if (state) el.dataset.state = state;
}

async function establishSession() {
  const match = /^#session=(.+)$/.exec(window.location.hash);
  if (!match) return null;
  const token = decodeURIComponent(match[1]);
  // The token must not stay in the address bar or the history.
  history.replaceState(null, "", window.location.pathname + window.location.search);
  const answer = await fetch("/api/v1/session", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token }),
    credentials: "same-origin",
  });
  return answer.ok;
}

async function showEngine() {
  const answer = await fetch("/api/v1/health", { credentials: "same-origin" });
  if (answer.status === 401) {
    show("session", "no session", "error");
    show("engine", "not reachable without a session", "error");
    return false;
  }
  show("session", "established", "ok");
  if (answer.ok) {
    show("engine", JSON.stringify(await answer.json()), "ok");
  } else {
    show("engine", "running (status " + answer.status + ")", "ok");
  }
  return true;
}

function followEvents() {
  const source = new EventSource("/api/v1/events");
  source.onopen = () => show("events", "open", "ok");
  source.onerror = () => show("events", "reconnecting", "error");
  source.onmessage = (message) => {
    const event = JSON.parse(message.data);
    show("last-event", "#" + message.lastEventId + " " + event.kind);
  };
}

async function start() {
  try {
    const granted = await establishSession();
    if (granted === false) show("session", "refused", "error");
    if (await showEngine()) followEvents();
  } catch (err) {
    show("engine", String(err), "error");
  }
}

start();
