/* A program of an integrator's, in C, against the installed libcommon. */
#include <libcommon.h>
#include <stdio.h>

int main(void)
{
    static const uint8_t digits[] = "123456789";
    const unsigned crc = CalCrc16(0, digits, 9);
    printf("crc16=0x%04X\n", crc);
    return crc == 0x2189 ? 0 : 1;
}
