// The page's only door to the native side. Two transports carry the same calls:
// - the desktop window (WebKitGTK): the shell injects a script into an isolated world of the top
//   frame; we talk to it with DOM events on `document`, and the native side calls back into
//   `window.__cv` for channel messages and application events;
// - the headless test shell: HTTP on 127.0.0.1 (POST /invoke/<cmd>, Server-Sent Events on /events).
// A test can put its own transport in with `setTransport`.

export type Json = unknown;
export type InvokeArgs = Record<string, unknown>;

export interface Transport {
  invoke(cmd: string, args: InvokeArgs): Promise<Json>;
  // Called once, when the first channel or listener needs native deliveries.
  start?(deliver: Deliveries): void;
  assetUrl(path: string): string;
  kind: 'webkit' | 'http' | 'custom';
}

export interface Deliveries {
  channel(id: number, message: Json): void;
  event(name: string, payload: Json): void;
}

// ---- channels and events ---------------------------------------------------------------------

let nextChannelId = 1;
const channels = new Map<number, Channel<never>>();

/** A page-side channel: pass it as an argument; the native side sends messages in order. */
export class Channel<T = Json> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    channels.set(this.id, this as Channel<never>);
    ensureStarted();
  }

  /** Stops deliveries to this channel. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

export interface Event<T> {
  event: string;
  payload: T;
}
type Listener = (e: Event<never>) => void;
const listeners = new Map<string, Set<Listener>>();

const deliveries: Deliveries = {
  channel(id, message) {
    const ch = channels.get(id);
    if (!ch) return;
    try {
      ch.onmessage(message as never);
    } catch (e) {
      console.error('[bridge] channel handler failed:', e);
    }
  },
  event(name, payload) {
    for (const cb of listeners.get(name) ?? []) {
      try {
        cb({ event: name, payload: payload as never });
      } catch (e) {
        console.error('[bridge] event handler failed:', e);
      }
    }
  },
};

/** Listens to an application event (e.g. "feed:imported"); resolves to the function that stops. */
export async function listen<T>(event: string, handler: (e: Event<T>) => void): Promise<() => void> {
  ensureStarted();
  const set = listeners.get(event) ?? new Set<Listener>();
  listeners.set(event, set);
  const cb = handler as Listener;
  set.add(cb);
  if (transport().kind === 'webkit') await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
  return () => {
    set.delete(cb);
    if (set.size === 0) listeners.delete(event);
  };
}

// ---- transports -----------------------------------------------------------------------------

interface NativeWindow {
  __cv?: { ch(id: number, message: Json): void; ev(name: string, e: { event: string; payload: Json }): void };
}

let pending = 0;
function webkitTransport(): Transport {
  return {
    kind: 'webkit',
    invoke(cmd, args) {
      const id = ++pending;
      return new Promise((resolve, reject) => {
        const onReply = (ev: globalThis.Event) => {
          const detail = JSON.parse(String((ev as CustomEvent).detail));
          if (detail.id !== id) return;
          document.removeEventListener('corvella:reply', onReply);
          if (detail.ok) resolve(detail.value === undefined ? null : detail.value);
          else reject(detail.error);
        };
        document.addEventListener('corvella:reply', onReply);
        const detail = JSON.stringify({ id, cmd, args });
        document.dispatchEvent(new CustomEvent('corvella:invoke', { detail }));
      });
    },
    start(deliver) {
      (window as NativeWindow).__cv = {
        ch: (id, message) => deliver.channel(id, message),
        ev: (name, e) => deliver.event(name, e.payload),
      };
    },
    assetUrl: (path) => 'asset://localhost/' + encodeURIComponent(path),
  };
}

// The headless shell prints its token; a test opens the page with `?token=HEX` (kept for the tab).
function httpToken(): string {
  const fromUrl = new URLSearchParams(location.search).get('token');
  if (fromUrl) {
    try {
      sessionStorage.setItem('corvella:token', fromUrl);
    } catch {
      /* storage off: the URL still has it */
    }
    return fromUrl;
  }
  try {
    return sessionStorage.getItem('corvella:token') ?? '';
  } catch {
    return '';
  }
}

function httpTransport(): Transport {
  const token = httpToken();
  return {
    kind: 'http',
    async invoke(cmd, args) {
      const res = await fetch('/invoke/' + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      const text = await res.text();
      let body: Json = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = text;
      }
      if (res.ok) return body;
      throw typeof body === 'string' ? body : `HTTP ${res.status}`;
    },
    start(deliver) {
      const source = new EventSource('/events?token=' + encodeURIComponent(token));
      source.onmessage = (m) => {
        const data = JSON.parse(m.data);
        if (typeof data.channel === 'number') deliver.channel(data.channel, data.message);
        else if (typeof data.event === 'string') deliver.event(data.event, data.payload);
      };
    },
    assetUrl: (path) => '/asset/' + encodeURIComponent(path),
  };
}

let current: Transport | null = null;
let started = false;

function transport(): Transport {
  if (!current) current = location.protocol === 'corvella:' ? webkitTransport() : httpTransport();
  return current;
}

function ensureStarted() {
  if (started) return;
  started = true;
  transport().start?.(deliveries);
}

/** Replaces the transport (tests, mocks). Deliveries restart on the new one. */
export function setTransport(t: Transport): Deliveries {
  current = t;
  started = false;
  return deliveries;
}

// ---- the page API ---------------------------------------------------------------------------

/** Calls a native command. Rejects with the command's error text. */
export function invoke<T = Json>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  // Arguments are sent as JSON: undefined members drop out, channels become {"__channel": N}.
  const plain = JSON.parse(JSON.stringify(args ?? {}));
  return transport().invoke(cmd, plain) as Promise<T>;
}

/** The address under which the page can show a local file (inside the asset scope). */
export function convertFileSrc(path: string): string {
  return transport().assetUrl(path);
}

export const path = {
  /** Joins path parts with the native separator. */
  async join(...paths: string[]): Promise<string> {
    if (transport().kind === 'webkit') return invoke<string>('plugin:path|join', { paths });
    return paths
      .filter((p) => p !== '')
      .join('/')
      .replace(/\/{2,}/g, '/');
  },
};

export const shell = {
  /** Opens an address with the system's handler (mail, telephone, web and obsidian: addresses). */
  async open(url: string): Promise<void> {
    await invoke('plugin:shell|open', { path: url });
  },
};

export interface AppWindow {
  label: string;
  minimize(): Promise<void>;
  maximize(): Promise<void>;
  unmaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
}

const mainWindow: AppWindow = {
  label: 'main',
  minimize: () => invoke<void>('plugin:window|minimize', { label: 'main' }),
  maximize: () => invoke<void>('plugin:window|maximize', { label: 'main' }),
  unmaximize: () => invoke<void>('plugin:window|unmaximize', { label: 'main' }),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized', { label: 'main' }),
  toggleMaximize: () => invoke<void>('plugin:window|internal_toggle_maximize', { label: 'main' }),
  close: () => invoke<void>('plugin:window|close', { label: 'main' }),
  startDragging: () => invoke<void>('plugin:window|start_dragging', { label: 'main' }),
};

/** The one window, labelled "main". */
export function getCurrentWindow(): AppWindow {
  return mainWindow;
}
