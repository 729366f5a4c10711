#!/usr/bin/python3
"""Raw IPv4/UDP packets on one interface of the namespace it runs in, below routing and filtering.

    packet_tap.py capture IFACE PORT
        prints "ready", then "SOURCE PAYLOAD" for every UDP packet to PORT that enters the host
        on IFACE (packets the host sends out are left aside), until it is stopped
    packet_tap.py inject IFACE DESTINATION PORT SOURCE...
        hands one UDP packet per SOURCE, to DESTINATION:PORT with the payload "mark-N-SOURCE" (N its
        place in the list), to IFACE for sending, whatever its route or the host's addresses

On a TUN interface "enters the host" means written to the device by its program, and "for sending"
means handed to that program to read.
"""

import socket
import struct
import sys

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
PACKET_OUTGOING = 4


def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_packet(src, dst, port, payload):
    length = 20 + 8 + len(payload)
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload


def capture(iface, port):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.bind((iface, ETH_P_ALL))
    print("ready", flush=True)
    while True:
        data, address = s.recvfrom(65535)
        if address[2] == PACKET_OUTGOING or len(data) < 28 or data[0] >> 4 != 4 or data[9] != socket.IPPROTO_UDP:
            continue
        ihl = (data[0] & 0x0F) * 4
        if struct.unpack("!H", data[ihl + 2:ihl + 4])[0] != port:
            continue
        print(socket.inet_ntoa(data[12:16]), data[ihl + 8:].decode(errors="replace"), flush=True)


def inject(iface, dst, port, sources):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0)
    for n, src in enumerate(sources):
        s.sendto(udp_packet(src, dst, port, ("mark-%d-%s" % (n, src)).encode()), (iface, ETH_P_IP))


def main():
    if sys.argv[1] == "capture":
        capture(sys.argv[2], int(sys.argv[3]))
    else:
        inject(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])


if __name__ == "__main__":
    main()
