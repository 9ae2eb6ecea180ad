/*
 * Decides whether the process at the other end of a connected Unix socket runs as this process's
 * effective user. It logs and refuses when the peer's credentials cannot be read or the user
 * differs.
 */
#include "PipePeerCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include "DrovoLogWrite.h"

bool PipePeerIsCurrentUser(int socket, const char* pipeName) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        drovo::LogPrintf(drovo::kLogCommon, "[SEC] Failure: SO_PEERCRED\n");
        return false;
    }
    if (peer.uid != geteuid()) {
        drovo::LogPrintf(drovo::kLogCommon, "[SEC] Failure: refused peer of user %u on %s\n",
                         static_cast<unsigned>(peer.uid), pipeName);
        return false;
    }
    return true;
}
