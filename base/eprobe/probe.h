// The event engine's public face: sockets ("devices") and one-shot timers served by worker
// threads, each running its own select loop. Callbacks of one device run on the worker the
// device is bound to; those of a bound UDP socket may run on every worker at once.
// Handles (core, device, timer) are opaque to modules.
#ifndef QUELM_BASE_EPROBE_PROBE_H
#define QUELM_BASE_EPROBE_PROBE_H

#include <cstdint>

struct rac_core_s;
using rac_core_t = struct rac_core_s;

// Event callback: vmgmt is the iohpara given at registration, vobj the device or timer,
// event an IOE_* code, fdtype an FDT_* code. Its result is ignored.
using IOHandler = int32_t (*)(void *vmgmt, void *vobj, int32_t event, int32_t fdtype);

// Event codes.
constexpr int32_t IOE_CONNECTED = 1;        // an outgoing TCP connection completed
constexpr int32_t IOE_CONNFAIL = 2;         // an outgoing TCP connection failed
constexpr int32_t IOE_ACCEPT = 3;           // a listener accepted; vobj is the new device
constexpr int32_t IOE_READ = 4;             // readable (data, end of stream or error)
constexpr int32_t IOE_POOLACCCON_READ = 5;  // never delivered
constexpr int32_t IOE_POOLCON_READ = 6;     // never delivered
constexpr int32_t IOE_WRITE = 7;            // writable while write interest is on
constexpr int32_t IOE_CRASH = 8;            // never delivered
constexpr int32_t IOE_TIMEOUT = 9;          // a timer expired; vobj is the timer

// Device types.
constexpr int32_t FDT_LISTEN = 1;     // TCP listener, and a new connection in its IOE_ACCEPT
constexpr int32_t FDT_CONNECTED = 2;  // outgoing TCP connection
constexpr int32_t FDT_ACCEPTED = 4;   // accepted TCP connection adopted by AcceptRemote2
constexpr int32_t FDT_UDPSRV = 8;     // bound UDP socket
constexpr int32_t FDT_UDPCLI = 16;    // UDP client socket
constexpr int32_t FDT_TIMER = 64;     // timer
constexpr int32_t FDT_USERCMD = 128;  // never delivered

// SetNotify flags, combined as a bit set.
constexpr int32_t NOTIFY_READ_ON = 2;
constexpr int32_t NOTIFY_WRITE_ON = 4;
constexpr int32_t NOTIFY_READ_OFF = 8;
constexpr int32_t NOTIFY_WRITE_OFF = 16;

// New core with maxthread workers (clamped to 1..128) and all its pools; null on failure.
// The other arguments are accepted and not used. Ends the process with status 2 when a
// worker cannot be set up. Any thread.
rac_core_t *probe_init(int32_t connidletime, int32_t maxthread, int32_t minthread,
                       int32_t threadlifetime, int32_t maxfd);
// Starts one thread per worker; with forkone 0 waits until all workers have ended. 0.
// Ends the process with status 2 when a thread cannot be created. Any thread but a worker.
int32_t StartProbe(rac_core_t *core, uint8_t forkone);
// Asks every worker to stop, waits for them when started with forkone, sleeps 200 ms; 0.
// Any thread but a worker.
int32_t StopProbe(rac_core_t *core);
// Stops the core when needed, waits for its workers, closes every device of this API that
// still holds its socket (one accepted while the workers stopped, or never removed) and frees
// the core. 0. Any thread but a worker, once no other thread uses the core.
int32_t probe_cleanup(rac_core_t *core);

// Non-blocking TCP connection to host (name or dotted) and port; completion arrives as
// IOE_CONNECTED or IOE_CONNFAIL. *retval is -1. The device, or null. Any thread.
void *ConnectRemote2(rac_core_t *core, const char *host, int32_t port, void *para, int32_t *retval,
                     IOHandler ioh, void *iohpara);
// TCP listener on every local address; new connections arrive as IOE_ACCEPT. *retval 0 on
// success, else -1. The device, or null. Any thread.
void *ListenRemote2(rac_core_t *core, int32_t port, void *para, int32_t *retval, IOHandler cb,
                    void *cbpara);
// Adopts the device given by IOE_ACCEPT as FDT_ACCEPTED with its own owner values; read
// interest stays off. The device, or null when adopted before. Inside its IOE_ACCEPT.
void *AcceptRemote2(rac_core_t *core, void *vld, void *para, int32_t *retval, IOHandler cb,
                    void *cbpara);
// One UDP socket bound to localip (every address when null) and port, watched for reading
// by every worker. *retval 0 on success. The last registration, or null. Any thread.
void *ListenUDP3(rac_core_t *core, const char *localip, int32_t port, void *para, int32_t *retval,
                 IOHandler cb, void *cbpara);
// ListenUDP3 on every local address. Any thread.
void *ListenUDP2(rac_core_t *core, int32_t port, void *para, int32_t *retval, IOHandler cb,
                 void *cbpara);
// UDP socket watched for reading, connected to localip:port when both are given. *retval 0
// on success. The device, or null. Any thread.
void *UDPClient(rac_core_t *core, const char *localip, int32_t port, void *para, int32_t *retval,
                IOHandler cb, void *cbpara);
// Turns read and write interest on or off (NOTIFY_* bits); 0, -1 for ON and OFF of the same
// kind together. Only on the device's own worker, inside one of its callbacks.
int32_t SetNotify(void *vdev, int32_t rwflag);
// Queues the closing of the device (every registration of a bound UDP socket) on its
// worker, once however often it is called, with the device's own command record, so that
// a close is never lost for want of one: 0, -1 for null. Any thread.
int32_t RemoveDevice(void *vdev);

// One-shot timer of ms milliseconds with a non-zero cmdid; the timer, or null. Any thread.
void *StartTimer2(rac_core_t *core, int32_t ms, int32_t cmdid, void *para, IOHandler cb,
                  void *cbpara);
// Cancels the timer and frees its slot; nothing inside its own callback or once released.
// 0. Any thread.
int32_t StopTimer(void *vtimer);

// Accessors; any thread while the device or timer is alive.
int32_t GetDeviceFD(void *vdev);          // its socket, 0 for null
void *GetDevicePara(void *vdev);          // its para, null for null
uint32_t GetDeviceRemoteIP(void *vdev);   // peer address in network order, 0 without
int32_t GetDeviceRemotePort(void *vdev);  // peer port, 0 without peer
int32_t GetDeviceLocalPort(void *vdev);   // local port; 65535 for null or fd < 1
int32_t GetTimeoutCmd(void *vtimer);      // its cmdid, 0 for null
void *GetTimeoutPara(void *vtimer);       // its para, null for null

#endif
