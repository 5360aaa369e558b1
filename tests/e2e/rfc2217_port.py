#!/usr/bin/python3
"""An RFC 2217 server made of pyserial's PortManager, for the e2e tests.

It serves, on 127.0.0.1, a serial port whose bytes go to and come from a
device (the simulator's pty), but whose DSR and CTS are switches the test
sets, since a pty has no modem lines of its own:

    rfc2217_port.py DEVICE

prints "rfc2217:127.0.0.1:PORT" once it listens, then takes commands on
standard input, one a line:

    dsr 0|1, cts 0|1    switch the line
    drop-dsr-on HH      switch DSR off when the PC sends the byte 0xHH

One client at a time; it runs until standard input closes.
"""

import select
import socket
import sys
import termios
import threading
import time

import serial
import serial.rfc2217


class SwitchedPort(serial.Serial):
    """The device, with modem lines that are ours to set."""

    def __init__(self, device):
        self.switch = {"dsr": True, "cts": True}
        self.drop_dsr_on = None
        super().__init__(device, baudrate=9600, timeout=0)

    # A pty takes only some settings (Linux refuses others with EINVAL); the
    # line's bytes are the same whatever it keeps.
    def _reconfigure_port(self, force_update=False):
        try:
            super()._reconfigure_port(force_update)
        except (OSError, termios.error):
            pass

    # A pty refuses the modem-line ioctls; the PortManager sets them anyway.
    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    def _update_break_state(self):
        pass

    @property
    def dsr(self):
        return self.switch["dsr"]

    @property
    def cts(self):
        return self.switch["cts"]

    @property
    def ri(self):
        return False

    @property
    def cd(self):
        return True


def serve(port, listener, lock):
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def send(data, conn=conn):
            try:
                conn.sendall(data)
            except OSError:
                pass

        manager = serial.rfc2217.PortManager(port, type("Writer", (), {"write": staticmethod(send)})())
        port.reset_input_buffer()
        while True:
            with lock:
                manager.check_modem_lines()
            ready, _, _ = select.select([conn, port.fileno()], [], [], 0.01)
            if conn in ready:
                data = conn.recv(4096)
                if not data:
                    break
                with lock:
                    out = b"".join(manager.filter(data))
                    if port.drop_dsr_on is not None and port.drop_dsr_on in out:
                        port.switch["dsr"] = False
                if out:
                    port.write(out)
            if port.fileno() in ready:
                data = port.read(4096)
                if data:
                    send(b"".join(manager.escape(data)))
        conn.close()


def main():
    port = SwitchedPort(sys.argv[1])
    lock = threading.Lock()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    threading.Thread(target=serve, args=(port, listener, lock), daemon=True).start()
    print("rfc2217:127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        words = line.split()
        with lock:
            if len(words) == 2 and words[0] in port.switch:
                port.switch[words[0]] = words[1] == "1"
            elif len(words) == 2 and words[0] == "drop-dsr-on":
                port.drop_dsr_on = bytes([int(words[1], 16)])
        print("ok", flush=True)
    time.sleep(0.1)


if __name__ == "__main__":
    main()
