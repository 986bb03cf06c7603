// The device list that "inputs" replies, and the microphone choice resolved against it.

export interface InputDevice {
  uid: string;
  name: string;
  primary: boolean;
}

export interface DeviceList {
  inputs: InputDevice[];
  output: string | null;
}

// "inputs" replies a JSON text; anything that is not a device list throws, and the poll keeps
// the last list.
export function parseDeviceList(reply: unknown): DeviceList {
  const list = JSON.parse(reply as string);
  if (!list || !Array.isArray(list.inputs)) throw new Error('not a device list');
  return { inputs: list.inputs, output: typeof list.output === 'string' ? list.output : null };
}

export function resolveMic(selection: string, inputs: InputDevice[]): string | null {
  if (selection === 'off') return null;
  if (selection === 'default') return inputs.find((device) => device.primary)?.uid ?? null;
  return inputs.some((device) => device.uid === selection) ? selection : null;
}

export type Option = [value: string, label: string];

export const SYSTEM_OPTIONS: Option[] = [
  ['on', 'On'],
  ['off', 'Off'],
];

// A chosen microphone that is gone stays selectable as "Disconnected", so the choice survives
// until it is plugged in again.
export function micOptions(selection: string, inputs: InputDevice[]): Option[] {
  const options: Option[] = [['default', 'System Default']];
  for (const device of inputs) options.push([device.uid, device.name]);
  if (selection !== 'off' && selection !== 'default' && resolveMic(selection, inputs) === null) {
    options.push([selection, 'Disconnected']);
  }
  options.push(['off', 'Off']);
  return options;
}
