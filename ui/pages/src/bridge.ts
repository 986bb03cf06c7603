// The page's only way to the native side: the bridge that the shell injects at document start.

export interface PendrelBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): string;
}

declare global {
  interface Window {
    pendrel: PendrelBridge;
  }
}

export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  return window.pendrel.invoke(command, args);
}

// Returns the reference to pass in a command's arguments.
export function channel(onMessage: (message: unknown) => void): string {
  return window.pendrel.channel(onMessage);
}

// Command errors are shown verbatim.
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
