// Only kernel headers here: <asm/termbits.h> gives termios2, which <termios.h> would clash with.
#include "driver_pty_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform {

bool ptyPrepareMaster(int master) {
    int on = 1;
    if (::ioctl(master, TIOCPKT, &on) != 0) return false;
    // TCGETS2 / TCSETS2 on a master address the slave's termios.
    struct termios2 t {};
    if (::ioctl(master, TCGETS2, &t) != 0) return false;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = EXTPROC;
    t.c_cflag = CS8 | CREAD | CLOCAL | B9600;
    t.c_ispeed = 9600;
    t.c_ospeed = 9600;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ::ioctl(master, TCSETS2, &t) == 0;
}

bool ptyReadSettings(int master, PtySettings* settings) {
    struct termios2 t {};
    if (::ioctl(master, TCGETS2, &t) != 0) return false;
    settings->baud = t.c_ospeed;
    settings->flow = (t.c_cflag & CRTSCTS)               ? DRV_FLOW_RTSCTS
                     : (t.c_iflag & (IXON | IXOFF)) != 0 ? DRV_FLOW_XONXOFF
                                                         : DRV_FLOW_NONE;
    unsigned dataBits = 8;
    switch (t.c_cflag & CSIZE) {
        case CS5:
            dataBits = 5;
            break;
        case CS6:
            dataBits = 6;
            break;
        case CS7:
            dataBits = 7;
            break;
        default:
            break;
    }
    // The kernel forces CS8 and clears PARENB on a pty slave, so today this is always 8 data
    // bits without parity; the mapping stays complete in case that ever changes.
    DrvParity parity = DrvParity::None;
    if (t.c_cflag & PARENB) {
        const bool odd = t.c_cflag & PARODD;
        if (t.c_cflag & CMSPAR)
            parity = odd ? DrvParity::Mark : DrvParity::Space;
        else
            parity = odd ? DrvParity::Odd : DrvParity::Even;
    }
    settings->line = drvLineCode(dataBits, parity, (t.c_cflag & CSTOPB) != 0);
    settings->extproc = (t.c_lflag & EXTPROC) != 0;
    return true;
}

}  // namespace platform
