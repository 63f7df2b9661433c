import { getCurrentWindow } from '../lib/native/bridge';
import { CloseIcon, MaximizeIcon, MinimizeIcon } from './Icons';

async function minimize() {
  try {
    await getCurrentWindow().minimize();
  } catch (e) {
    console.error('Minimize failed:', e);
  }
}

async function toggleMaximize() {
  try {
    const w = getCurrentWindow();
    if (await w.isMaximized()) await w.unmaximize();
    else await w.maximize();
  } catch (e) {
    console.error('Maximize failed:', e);
  }
}

async function close() {
  try {
    await getCurrentWindow().close();
  } catch (e) {
    console.error('Close failed:', e);
  }
}

export function WindowControls({ isMac }: { isMac: boolean }) {
  if (isMac) {
    const dot = 'group/dot flex h-4 w-4 items-center justify-center rounded-full hover:opacity-80';
    return (
      <div className="flex items-center gap-2 px-3" data-drag-region="false">
        <button type="button" title="Close" onClick={close} className={`${dot} bg-window-close`}>
          <CloseIcon className="hidden h-2.5 w-2.5 text-window-close-glyph group-hover/dot:block" />
        </button>
        <button type="button" title="Minimize" onClick={minimize} className={`${dot} bg-window-minimize`}>
          <MinimizeIcon className="hidden h-2.5 w-2.5 text-window-minimize-glyph group-hover/dot:block" />
        </button>
        <button type="button" title="Maximize" onClick={toggleMaximize} className={`${dot} bg-window-zoom`}>
          <MaximizeIcon className="hidden h-2 w-2 text-window-zoom-glyph group-hover/dot:block" />
        </button>
      </div>
    );
  }
  const btn =
    'flex h-8 w-[46px] items-center justify-center text-window-glyph transition-colors';
  const plain = `${btn} hover:bg-black-a5 hover:text-black dark:hover:bg-white-a10 dark:hover:text-white`;
  return (
    <div className="flex h-full items-start" data-drag-region="false">
      <button type="button" title="Minimize" onClick={minimize} className={plain}>
        <MinimizeIcon className="h-4 w-4" strokeWidth={1.5} />
      </button>
      <button type="button" title="Maximize" onClick={toggleMaximize} className={plain}>
        <MaximizeIcon className="h-3.5 w-3.5" strokeWidth={1.5} />
      </button>
      <button
        type="button"
        title="Close"
        onClick={close}
        className={`${btn} hover:bg-window-close-hover hover:text-white dark:hover:bg-window-close-hover dark:hover:text-white`}
      >
        <CloseIcon className="h-4 w-4" strokeWidth={1.5} />
      </button>
    </div>
  );
}
