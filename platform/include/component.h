/*
 * The component API: the only platform interface the application uses.
 *
 * A link-time interface: every backend (host simulation, emulated board)
 * defines these symbols, and each build target links exactly one backend.
 * C linkage, so that the application compiles unchanged against any
 * component library that provides the same operations.
 */
#ifndef HUMITRACE_COMPONENT_H
#define HUMITRACE_COMPONENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef int16_t int16;
typedef int32_t int32;
/* Plain characters are unsigned on the target; the host follows it. */
typedef unsigned char char8;

/* Results of the I2C master operations. */
#define I2C_RESULT_DONE 0x0u
#define I2C_RESULT_ARB_LOST 0x1u   /* SDA read low while the master released it */
#define I2C_RESULT_NACK 0x2u       /* not acknowledged; the transaction stays open */
#define I2C_RESULT_NOT_READY 0x4u  /* called in the wrong state */
#define I2C_RESULT_BUS_BUSY 0x8u   /* START refused: the bus is not free */
#define I2C_RESULT_BUS_ERROR 0x100u /* misplaced START/STOP, or SCL held low > 1 ms */

/* What I2C_I2CMasterReadByte returns when it fails. */
#define I2C_READ_FAILED 0xFFFFFFFFu

/* bitRnW of a START or repeated START. */
#define I2C_WRITE 0u
#define I2C_READ 1u

/* ackNack of a byte read. */
#define I2C_ACK_NOW 0u    /* acknowledge at once: the target sends another byte */
#define I2C_ACK_LATER 1u  /* leave the not-acknowledge to the next STOP or repeated START */

/*
 * UART, 8N1 at 114,286 bit/s (one character holds the line for 87.5 us).
 * UART_UartInit configures the block; UART_Start configures it on its first
 * call, then enables it.
 */
void UART_UartInit(void);
void UART_Start(void);

/*
 * Queues each character of `string` before its NUL into the 8-entry
 * transmit FIFO, waiting while the FIFO is full. Returns when the last
 * character is queued, not when it has been sent. No translation.
 */
void UART_UartPutString(const char8 string[]);

/*
 * I2C master, standard mode (100 kHz), 7-bit addresses, polled: every call
 * returns when its bus phase is over. States: idle, or a transaction open
 * from a START to its STOP.
 *
 * I2C_Init configures the block (state idle). I2C_Start configures it on
 * its first call, then enables it and the I2C interrupt.
 */
void I2C_Init(void);
void I2C_Start(void);

/*
 * START, then the address byte (slaveAddress * 2, plus 1 if bitRnW != 0).
 * Disables the I2C interrupt.
 *   NOT_READY  unless idle (nothing on the bus)
 *   BUS_BUSY   the bus is not free: SCL held low for 1 ms, or SDA held low
 *              after a bus clear (nine SCL pulses, then a STOP)
 *   DONE       the address was acknowledged; the transaction is open
 *   NACK       not acknowledged; the transaction stays open
 *   ARB_LOST, BUS_ERROR  the block is idle again
 */
uint32 I2C_I2CMasterSendStart(uint32 slaveAddress, uint32 bitRnW);

/*
 * Sends the low 8 bits of theByte, MSB first, and reads the acknowledge.
 *   NOT_READY unless a transaction is open; then DONE, NACK, ARB_LOST or
 *   BUS_ERROR as for a START.
 */
uint32 I2C_I2CMasterWriteByte(uint32 theByte);

/*
 * Repeated START and address byte. A not-acknowledge left pending by the
 * last byte read is clocked first. NOT_READY unless a transaction is
 * open; otherwise results as for a START.
 */
uint32 I2C_I2CMasterSendRestart(uint32 slaveAddress, uint32 bitRnW);

/*
 * Receives one byte into the low 8 bits of the result.
 * ackNack I2C_ACK_NOW acknowledges at once; I2C_ACK_LATER leaves the
 * not-acknowledge to the next STOP or repeated START.
 * Returns I2C_READ_FAILED unless a transaction is open, and on a bus error
 * or an SCL time-out (the block is idle again then).
 */
uint32 I2C_I2CMasterReadByte(uint32 ackNack);

/*
 * Clocks a pending not-acknowledge, then STOP. NOT_READY unless a
 * transaction is open; DONE, ARB_LOST (SDA held low) or BUS_ERROR.
 * Idle afterwards in every case.
 */
uint32 I2C_I2CMasterSendStop(void);

/* Clears the processor's interrupt mask: the one global interrupt enable. */
void enable_interrupts(void);

#ifdef __cplusplus
}
#endif

#endif
