import { describe, expect, test } from 'vitest';
import { micOptions, parseDeviceList, resolveMic, type InputDevice } from '../../src/inputs';

const headset: InputDevice = { uid: 'pulse:headset', name: 'Headset', primary: false };
const builtIn: InputDevice = { uid: 'pulse:builtin', name: 'Built-in Microphone', primary: true };

describe('resolveMic', () => {
  test.each<[string, string, InputDevice[], string | null]>([
    ['off', 'off', [headset, builtIn], null],
    ['default, the primary device', 'default', [headset, builtIn], 'pulse:builtin'],
    ['default without a primary device', 'default', [headset], null],
    ['default with no devices', 'default', [], null],
    ['a listed device', 'pulse:headset', [headset, builtIn], 'pulse:headset'],
    ['a device that is gone', 'pulse:usb', [headset, builtIn], null],
  ])('%s', (_, selection, inputs, uid) => {
    expect(resolveMic(selection, inputs)).toBe(uid);
  });
});

describe('micOptions', () => {
  test('lists the devices in order between "System Default" and "Off"', () => {
    expect(micOptions('default', [headset, builtIn])).toEqual([
      ['default', 'System Default'],
      ['pulse:headset', 'Headset'],
      ['pulse:builtin', 'Built-in Microphone'],
      ['off', 'Off'],
    ]);
  });

  test('keeps a chosen device that is gone as "Disconnected" before "Off"', () => {
    expect(micOptions('pulse:usb', [builtIn]).slice(-2)).toEqual([
      ['pulse:usb', 'Disconnected'],
      ['off', 'Off'],
    ]);
  });
});

describe('parseDeviceList', () => {
  test('reads the reply text', () => {
    const reply = JSON.stringify({ inputs: [builtIn], output: 'pulse:speakers' });
    expect(parseDeviceList(reply)).toEqual({ inputs: [builtIn], output: 'pulse:speakers' });
    expect(parseDeviceList('{"inputs":[],"output":null}').output).toBeNull();
  });

  test.each(['', 'not json', 'null', '{"output":"pulse:speakers"}'])('refuses %j', (reply) => {
    expect(() => parseDeviceList(reply)).toThrow();
  });
});
