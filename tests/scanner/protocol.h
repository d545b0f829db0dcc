/*
 * The scanner's update protocol and the still-image driver's names, as the test equipment
 * speaks them: the scanner model, the Wine driver and probe, the bench's bare programs, the
 * demo's report and the Python decoders (scanfw_kit/protocol.py reads this file) take their
 * numbers from here. The program keeps its own spelling in src/core/device, so that the equipment
 * stays an independent check of it.
 *
 * Plain C, `#define NAME VALUE` one a line (a number or a string), so that Python can read it.
 */
#ifndef SCANFW_SCANNER_PROTOCOL_H
#define SCANFW_SCANNER_PROTOCOL_H

/* A command block: the tag (0x00000220 little-endian), the code, the selector, a 16-bit
 * argument and a 32-bit length; every other byte is zero. */
#define SCANNER_COMMAND_LENGTH 16
#define SCANNER_TAG_BYTE_0 0x20
#define SCANNER_TAG_BYTE_1 0x02
#define SCANNER_CODE_OFFSET 4
#define SCANNER_SELECTOR_OFFSET 6
#define SCANNER_ARGUMENT_OFFSET 8
#define SCANNER_LENGTH_OFFSET 12

#define SCANNER_CODE_STATUS 0x12
#define SCANNER_CODE_FIRMWARE_WRITE 0x2A
#define SCANNER_SELECTOR_READY 0x02
#define SCANNER_SELECTOR_PROGRESS 0x08
/* FirmwareWrite carries the selector of a progress query, this argument and the image's length. */
#define SCANNER_FIRMWARE_WRITE_ARGUMENT 4

/* The reply: DeviceState little-endian at its offset, every other byte 0xFF (a reader of the
 * wrong bytes sees nonsense). */
#define SCANNER_REPLY_LENGTH 32
#define SCANNER_STATE_OFFSET 4
#define SCANNER_REPLY_FILL 0xFF

#define SCANNER_STATE_READY 0
#define SCANNER_STATE_READY_TOO 6
/* Busy while the update waits for ready; burning after the image. */
#define SCANNER_STATE_BUSY 7
/* What the scanner answers to a block it does not know. */
#define SCANNER_STATE_UNKNOWN_COMMAND 0xFFFF

/* The still-image driver: the descriptor query, its record (vendor, product, bcdDevice,
 * language, 16 bits each), the devices' names and the service. */
#define STILL_IMAGE_IOCTL_GET_DEVICE_DESCRIPTOR 0x80002018
#define STILL_IMAGE_DESCRIPTOR_SIZE 8
#define STILL_IMAGE_DEVICE_BASENAME "usbscan"
#define STILL_IMAGE_DEVICE_PREFIX "\\\\.\\usbscan"
#define STILL_IMAGE_DEVICE_COUNT 256
#define STILL_IMAGE_SERVICE "stisvc"

/* Writes a command block into `block` (SCANNER_COMMAND_LENGTH bytes). */
static inline void scanner_command_block(unsigned char *block, unsigned char code,
                                         unsigned char selector, unsigned argument,
                                         unsigned long length) {
  int i;
  for (i = 0; i < SCANNER_COMMAND_LENGTH; ++i) block[i] = 0;
  block[0] = SCANNER_TAG_BYTE_0;
  block[1] = SCANNER_TAG_BYTE_1;
  block[SCANNER_CODE_OFFSET] = code;
  block[SCANNER_SELECTOR_OFFSET] = selector;
  block[SCANNER_ARGUMENT_OFFSET] = (unsigned char)argument;
  block[SCANNER_ARGUMENT_OFFSET + 1] = (unsigned char)(argument >> 8);
  for (i = 0; i < 4; ++i) block[SCANNER_LENGTH_OFFSET + i] = (unsigned char)(length >> (8 * i));
}

#endif
