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
        <button type="button" title="Close" onClick={close} className={`${dot} bg-[#FF5F56]`}>
          <CloseIcon className="hidden h-2.5 w-2.5 text-[#4D0000] group-hover/dot:block" />
        </button>
        <button type="button" title="Minimize" onClick={minimize} className={`${dot} bg-[#FFBD2E]`}>
          <MinimizeIcon className="hidden h-2.5 w-2.5 text-[#995700] group-hover/dot:block" />
        </button>
        <button type="button" title="Maximize" onClick={toggleMaximize} className={`${dot} bg-[#27CA40]`}>
          <MaximizeIcon className="hidden h-2 w-2 text-[#006500] group-hover/dot:block" />
        </button>
      </div>
    );
  }
  const btn =
    'flex h-8 w-[46px] items-center justify-center text-[#717171] transition-colors dark:text-[#a0a0a0]';
  const plain = `${btn} hover:bg-[#0000000d] hover:text-black dark:hover:bg-[rgba(255,255,255,0.1)] dark:hover:text-white`;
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
        className={`${btn} hover:bg-[#c42b1c] hover:text-white dark:hover:bg-[#c42b1c] dark:hover:text-white`}
      >
        <CloseIcon className="h-4 w-4" strokeWidth={1.5} />
      </button>
    </div>
  );
}
