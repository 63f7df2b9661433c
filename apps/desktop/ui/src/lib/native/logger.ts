// The page logger: console always; the native log only when the native side says file logging is on.
import { invoke } from './bridge';

export type LogLevel = 'error' | 'warn' | 'info' | 'debug' | 'trace';

const consoleMethod: Record<LogLevel, 'error' | 'warn' | 'info' | 'debug'> = {
  error: 'error',
  warn: 'warn',
  info: 'info',
  debug: 'debug',
  trace: 'debug',
};

class PageLogger {
  enabled = false;

  async init(): Promise<void> {
    try {
      this.enabled = Boolean(await invoke<boolean>('is_file_logging_enabled'));
    } catch {
      this.enabled = false;
    }
  }

  async log(level: LogLevel, component: string, message: string, ...rest: unknown[]): Promise<void> {
    console[consoleMethod[level]](`[${component}]`, message, ...rest);
    if (!this.enabled) return;
    try {
      await invoke('write_log', { level, component, message });
    } catch {
      /* forwarding is best effort */
    }
  }

  error(component: string, message: string, ...rest: unknown[]) { return this.log('error', component, message, ...rest); }
  warn(component: string, message: string, ...rest: unknown[]) { return this.log('warn', component, message, ...rest); }
  info(component: string, message: string, ...rest: unknown[]) { return this.log('info', component, message, ...rest); }
  debug(component: string, message: string, ...rest: unknown[]) { return this.log('debug', component, message, ...rest); }
  trace(component: string, message: string, ...rest: unknown[]) { return this.log('trace', component, message, ...rest); }
}

export const Logger = new PageLogger();
export default Logger;
