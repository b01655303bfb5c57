// The arithmetic of the page's FTDI driver, against the chip maker's
// published divisors and packet layout. The drivers themselves run on real
// devices in the driver stage (tests/drivers/webusb_cases.py).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ftdiDivisor, ftdiPayload } from '../page/usb-serial.js';

test('FTDI baud divisors: value and index of SIO_SET_BAUD_RATE', () => {
  const cases = [
    // baud, the divisor as the chip takes it (bits 16 and up go in the index)
    [300, 0x2710],
    [9600, 0x4138],
    [19200, 0x809c],
    [38400, 0xc04e],
    [57600, 0xc034],
    [115200, 0x001a],
    [230400, 0x000d],
    [460800, 0x4006],
    [921600, 0x8003],
    [685714, 0x10004], // 4.375: the eighths' top bit in the index
    [2000000, 1],
    [3000000, 0],
  ];
  for (const [baud, divisor] of cases)
    assert.equal(ftdiDivisor(baud).toString(16), divisor.toString(16), `${baud} baud`);
});

test('FTDI reads: the two status bytes of every packet are dropped, whatever the last packet\'s length', () => {
  const packet = (status, ...data) => [0x01, status, ...data];
  const cases = [
    { name: 'status only', bytes: packet(0x60), size: 64, data: [] },
    { name: 'one short packet', bytes: packet(0x60, 6, 7), size: 64, data: [6, 7] },
    {
      name: 'two full packets and a short one',
      bytes: [...packet(0x60, ...Array(6).fill(1)), ...packet(0x60, ...Array(6).fill(2)), ...packet(0x62, 3)],
      size: 8,
      data: [...Array(6).fill(1), ...Array(6).fill(2), 3],
    },
    { name: 'a full packet then status only', bytes: [...packet(0x60, 9, 9), ...packet(0x60)], size: 4, data: [9, 9] },
  ];
  for (const { name, bytes, size, data } of cases)
    assert.deepEqual([...ftdiPayload(Uint8Array.from(bytes), size)], data, name);
});
