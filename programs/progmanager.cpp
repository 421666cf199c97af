// programs/progmanager.cpp
#include "programs/progmanager.h"
#include "console/windows.h"
#include "platform/tracer.h"
#include "net/dhclient.h"
#include "net/netlog.h"
#include "net/udpcat.h"
#include "programs/base64_prog.h"
#include "programs/edit.h"
#include "programs/md5sum.h"
#include "programs/memview.h"
#include "programs/registers.h"
#include "programs/shell.h"
#include "programs/themer.h"
#include "programs/vbeinfo.h"
#include "terminal/terminal.h"
#include "vm/vmlog.h"
#include "vm/vmstate.h"

namespace {

struct TProgram {
    const char* name;    // as the tracer label names it
    const char* label;   // "progmanager." name ".init"
    void (*init)();
};

// In start-up order, which is also the order of their commands in HELP.
const TProgram PROGRAMS[] = {
    {"shell", "progmanager.shell.init", shell::init},
    {"memview", "progmanager.memview.init", memview::init},
    {"themer", "progmanager.themer.init", themer::init},
    {"netlog", "progmanager.netlog.init", netlog::init},
    {"vmlog", "progmanager.vmlog.init", vmlog::init},
    {"vmstate", "progmanager.vmstate.init", vmstate::init},
    {"edit", "progmanager.edit.init", edit::init},
    {"udpcat", "progmanager.udpcat.init", udpcat::init},
    {"md5sum", "progmanager.md5sum.init", md5sum::init},
    {"base64_prog", "progmanager.base64_prog.init", base64_prog::init},
    {"dhclient", "progmanager.dhclient.init", dhclient::init},
    {"vbeinfo", "progmanager.vbeinfo.init", vbeinfo::init},
    {"registers", "progmanager.registers.init", registers::init},
    {"terminal", "progmanager.terminal.init", openTerminal},
};

}  // namespace

void initPrograms() {
    // Ctrl+Alt+C opens the terminal or brings it to the front: the console only raises the request.
    setTerminalRequestHandler(bringTerminalForward);
    for (const TProgram& program : PROGRAMS) {
        tracer_push(program.label);
        program.init();
    }
}
