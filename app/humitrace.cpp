// The readout run: one straight pass from bring-up to the last line.
// Status results of the bus calls are never examined; a failed read shows
// only in the values (all ones).
#include "app/humitrace.h"

#include <stdio.h>

#include "app/convert.h"
#include "component.h"

namespace {

constexpr uint32 kSensor = 0x5F;
constexpr int kLineSize = 100;

// One register: START/write, register address, repeated START/read, two
// bytes (the first acknowledged, the second left to the STOP), STOP.
uint32 read_reg(uint32 reg)
{
    I2C_I2CMasterSendStart(kSensor, I2C_WRITE);
    I2C_I2CMasterWriteByte(reg);
    I2C_I2CMasterSendRestart(kSensor, I2C_READ);
    uint32 first = I2C_I2CMasterReadByte(I2C_ACK_NOW);
    I2C_I2CMasterReadByte(I2C_ACK_LATER);
    I2C_I2CMasterSendStop();
    return first;
}

// Four consecutive registers in one transaction; `step` runs for each byte
// before the next is read, and the STOP follows the fourth step.
template <typename Step>
void read_block(uint32 reg, Step step)
{
    I2C_I2CMasterSendStart(kSensor, I2C_WRITE);
    I2C_I2CMasterWriteByte(reg);
    I2C_I2CMasterSendRestart(kSensor, I2C_READ);
    for (int i = 0; i < 4; ++i)
        step(i, conv::as_byte(I2C_I2CMasterReadByte(i < 3 ? I2C_ACK_NOW : I2C_ACK_LATER)));
    I2C_I2CMasterSendStop();
}

// A value line: format into the one line buffer, then send it whole.
void put_int(char8 *uartline, const char *format, int value)
{
    snprintf(reinterpret_cast<char *>(uartline), kLineSize, format, value);
    UART_UartPutString(uartline);
}

void put_float(char8 *uartline, const char *format, float value)
{
    snprintf(reinterpret_cast<char *>(uartline), kLineSize, format, static_cast<double>(value));
    UART_UartPutString(uartline);
}

void put_fixed(const char *line)
{
    UART_UartPutString(reinterpret_cast<const char8 *>(line));
}

} // namespace

int humitrace_run(void)
{
    char8 uartline[kLineSize];

    UART_UartInit();
    UART_Start();
    put_fixed("start of i2c \n\r");
    I2C_Init();
    I2C_Start();
    enable_interrupts();

    // Phase 1: configuration registers.
    put_int(uartline, "l_config_0 value:%d\n\r", conv::as_byte(read_reg(0x10)));
    put_int(uartline, "l_config_1 value:%d\n\r", conv::as_byte(read_reg(0x1B)));
    put_int(uartline, "l_config_0 value:%d\n\r", conv::as_byte(read_reg(0x20)));
    put_int(uartline, "l_config_1 value:%d\n\r", conv::as_byte(read_reg(0x85)));

    // Phase 2: calibration, humidity part.
    uint32 r30 = read_reg(0x30);
    int16 l_reg_1 = conv::as_int16(r30);
    put_int(uartline, "l_reg_1 value:%d\n\r", l_reg_1);
    put_fixed("starts here\n\r");
    uint32 r31 = read_reg(0x31);
    int16 l_reg_0 = conv::as_int16(r31);
    put_int(uartline, "l_reg_0 value:%d\n\r", l_reg_0);
    int H0 = conv::as_byte(r30) >> 1;
    int H1 = conv::as_byte(r31) >> 1;
    put_int(uartline, "H0 value:%d\n\r", H0);
    put_int(uartline, "H1 value:%d\n\r", H1);

    uint8 l_reg_36 = conv::as_byte(read_reg(0x36));
    uint8 data_0 = l_reg_36;
#ifndef HUMITRACE_TEST_APP_SWAPPED_LINES
    put_int(uartline, "l_reg_0_36 value:%d\n\r", l_reg_36);
    put_int(uartline, "data_0 value:%d\n\r", data_0);
#else
    // A test image's planted fault, for the campaigns to catch in the clean
    // run itself: two lines in each other's place.
    put_int(uartline, "data_0 value:%d\n\r", data_0);
    put_int(uartline, "l_reg_0_36 value:%d\n\r", l_reg_36);
#endif
    uint8 l_reg_37 = conv::as_byte(read_reg(0x37));
    uint8 data_1 = l_reg_37;
    put_int(uartline, "l_reg_0_37 value:%d\n\r", l_reg_37);
    put_int(uartline, "l_data_37 value:%d\n\r", data_1);
    int H2 = conv::word16(data_1, data_0);
    put_int(uartline, "H2 value:%d\n\r", H2);

    uint8 l_reg_3a = conv::as_byte(read_reg(0x3A));
    data_0 = l_reg_3a;
    put_int(uartline, "l_reg_0_3A value:%d\n\r", l_reg_3a);
    put_int(uartline, "l_data_3A value:%d\n\r", data_0);
    uint8 l_reg_3b = conv::as_byte(read_reg(0x3B));
    data_1 = l_reg_3b;
    put_int(uartline, "l_reg_0_3B value:%d\n\r", l_reg_3b);
    put_int(uartline, "l_data_3A value:%d\n\r", data_1);
    int H3 = conv::word16(data_1, data_0);
    put_int(uartline, "H3:%d\n\r", H3);

    // Phase 2: calibration, temperature part.
    uint8 l_reg_32 = conv::as_byte(read_reg(0x32));
    int T0 = l_reg_32;
    put_int(uartline, "l_reg_0_32 value:%d\n\r", l_reg_32);
    put_int(uartline, "T0:%d\n\r", T0);
    uint8 l_reg_33 = conv::as_byte(read_reg(0x33));
    int T1 = l_reg_33;
    put_int(uartline, "l_reg_0_33 value:%d\n\r", l_reg_33);
    put_int(uartline, "T1 value:%d\n\r", T1);
    uint8 l_reg_35 = conv::as_byte(read_reg(0x35));
    int raw = l_reg_35;
    put_int(uartline, "l_reg_0_35 value:%d\n\r", l_reg_35);
    put_int(uartline, " raw:%d\n\r", raw);
    int raw_val = raw & 0x0F;
    put_int(uartline, " raw_value:%d\n\r", raw_val);
    int Temp0 = conv::temp0_of(raw, T0);
    int Temp1 = conv::temp1_of(raw, T1);
    put_int(uartline, " Temp0 value:%d\n\r", Temp0);
    put_int(uartline, " Temp1 value:%d\n\r", Temp1);

    uint8 l_reg_3C = conv::as_byte(read_reg(0x3C));
    data_0 = l_reg_3C;
    put_int(uartline, "l_reg_0_3C value:%d\n\r", l_reg_3C);
    put_int(uartline, "3C value:%d\n\r", data_0);
    uint8 l_reg_3d = conv::as_byte(read_reg(0x3D));
    data_1 = l_reg_3d;
    put_int(uartline, "l_reg_0_3D value:%d\n\r", l_reg_3d);
    put_int(uartline, "3D value:%d\n\r", data_1);
    int T2 = conv::word16(data_1, data_0);
    put_int(uartline, "T2 :%d\n\r", T2);
    uint8 l_reg_3e = conv::as_byte(read_reg(0x3E));
    data_0 = l_reg_3e;
    put_int(uartline, "l_reg_0_3E value:%d\n\r", l_reg_3e);
    put_int(uartline, "3E value:%d\n\r", data_0);
    uint8 l_reg_3f = conv::as_byte(read_reg(0x3F));
    data_1 = l_reg_3f;
    put_int(uartline, "l_reg_0_3F value:%d\n\r", l_reg_3f);
    put_int(uartline, "3f value:%d\n\r", data_1);
    int T3 = conv::word16(data_1, data_0);
    put_int(uartline, "T3 value:%d\n\r", T3);

    // Phase 3: output registers, single reads around one block read.
    put_int(uartline, "l_reg_0_28 value:%d\n\r", conv::as_byte(read_reg(0x28)));
    put_int(uartline, "l_reg_0_80 value:%d\n\r", conv::as_byte(read_reg(0x80)));
    constexpr uint32 kBlock = 0xA8;
    put_int(uartline, "text[0]:%d\n\r", static_cast<int>(kBlock));
    read_block(kBlock, [&uartline](int i, uint8 byte) {
        static constexpr const char *kFormats[4] = {
            "text[0] value:%d\n\r", "text[1] value:%d\n\r",
            "text[2] value:%d\n\r", "text[3] value:%d\n\r"};
        put_int(uartline, kFormats[i], byte);
    });
    uint8 h_l = conv::as_byte(read_reg(0x28));
    put_int(uartline, "h_l value:%d\n\r", h_l);
    uint8 h_h = conv::as_byte(read_reg(0x29));
    put_int(uartline, "h_h value:%d\n\r", h_h);
    uint8 t_l = conv::as_byte(read_reg(0x2A));
    put_int(uartline, "t_l value:%d\n\r", t_l);
    uint8 t_h = conv::as_byte(read_reg(0x2B));
    put_int(uartline, "t_h value:%d\n\r", t_h);

    // Phase 4: the integer chain.
    int16 hum = static_cast<int16>(conv::word16(h_h, h_l));
    put_int(uartline, "hum value: %d\n\r", hum);
    int temp = t_h * 256 + t_l;
    put_int(uartline, "temp value: %d\n\r", temp);
    temp = conv::fold16(temp);
    int test = H1 - H0;
    put_int(uartline, "tset value: %d\n\r", test);
    int test1 = hum - H2;
    put_int(uartline, "test1 value: %d\n\r", test1);
    int test2 = H3 - H2;
    put_int(uartline, "test2 value: %d\n\r", test2);
    int test3 = test * test1;
    put_int(uartline, "test3 value: %d\n\r", test3);
    int test4 = conv::div0(test3, test2);
    put_int(uartline, "test4 value: %d\n\r", test4);
    int test5 = test4 + H0;
    put_int(uartline, "test5 value: %d\n\r", test5);
    int t1 = Temp1 - Temp0;
    put_int(uartline, "t1: %d\n\r", t1);
    int t2 = t1 / 8;
    put_int(uartline, "t2 value: %d\n\r", t2);
    int t3 = temp - T2;
    put_int(uartline, "t3 value: %d\n\r", t3);
    int t4 = t2 * t3;
    put_int(uartline, "t4 value: %d\n\r", t4);
    int t5 = T3 - T2;
    put_int(uartline, "t5 value: %d\n\r", t5);
    int t6 = conv::div0(t4, t5);
    put_int(uartline, "t6 value: %d\n\r", t6);
    int t7 = conv::t7_of(Temp0);
    put_int(uartline, "t7 value: %d\n\r", t7);
    int t8 = t6 + t7;
    put_int(uartline, "t8 value: %d\n\r", t8);

    // Phase 5: floating point, stored in single precision.
    float humidity = conv::humidity_of(H0, H1, H2, H3, hum);
    put_float(uartline, "humidity value: %f\n\r", humidity);
    float cTemp = conv::ctemp_of(Temp0, Temp1, T2, T3, temp);
    put_float(uartline, "cTemp value: %f\n\r", cTemp);
    float fTemp = conv::ftemp_of(cTemp);
    put_float(uartline, "fTemp value: %f\n\r", fTemp);

    return 0;
}
