// net/dhclient.h
// The DHClient program: the terminal command that starts a DHCP exchange, holds the terminal while it runs and
// says how it ended.
#pragma once

namespace dhclient {
void init();   // registers the DHClient command
}
