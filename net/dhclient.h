// net/dhclient.h
// The DHClient program: the terminal command that starts a DHCP exchange.
#pragma once

namespace dhclient {
void init();   // registers the DHClient command
}
