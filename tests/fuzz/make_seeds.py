#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets: each a valid or nearly valid input,
so that the fuzzer starts from the paths a real register and real files take.

    tests/fuzz/make_seeds.py [DIR]    into DIR/<target> (default build-fuzz/seeds)
    scripts/fuzz.sh --merge           into tests/fuzz/<target>/corpus

The seeds are not committed as they come: the merge keeps, with the committed
corpus and what longer fuzzing runs found, only the inputs that add coverage,
a kept seed under its name here. Rerun both after changing a target's input
layout (run from anywhere)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, '..', '..', 'build-fuzz', 'seeds')
FIXTURES = os.path.join(HERE, '..', 'fixtures', 'upload')

UPLOAD_TABLES = [0x01, 0x11, 0x12, 0x13, 0x31, 0x32, 0x33, 0x34, 0x35, 0x41, 0xA4, 0xD2]
RECEIVE_JOBS = ([(0x20, t) for t in (0x01, 0x11, 0x12, 0x13, 0x21, 0x31, 0x32, 0x33, 0x34, 0x35, 0x41,
                                    0x42, 0x43, 0x44, 0x61, 0x81, 0x84, 0x91, 0xA4)] +
                [(0x20, t) for t in (0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8, 0xC9, 0xD0, 0xD1, 0xD2, 0xD3,
                                    0xD4, 0xD5, 0xD7, 0xD8, 0xDD, 0xE0, 0xE8, 0xF1)] +
                [(0x50, 0x01), (0x50, 0x41), (0x50, 0xD2), (0x50, 0x00), (0x80, 0x00), (0x90, 0x01),
                 (0x90, 0x00), (0x99, 0x00)])


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def frame(seq, text):
    body = bytes([ord('0') + seq % 10]) + text
    s = (256 - sum(body) % 256) % 256
    return b'\x02' + body + b'%02X' % s + b'\r'


def hexpairs(text):
    return b''.join(b'%02X' % c for c in text)


def header(table, count, lengths):
    """/HDR1/ TT 00 count(4) bytes(2) 0000 fields(2) 00, then the field byte lengths."""
    total = sum(lengths) % 256
    t = b'/HDR1/' + b'%02X' % table + b'00' + b'%04X' % count + b'%02X' % total + b'0000'
    t += b'%02X' % len([x for x in lengths if x]) + b'00'
    t += b''.join(b'%02X' % x for x in lengths)
    return t


def data(records, last=True):
    return b'0000' + b'%02X' % len(records) + b'0' + (b'1' if last else b'0') + b''.join(records)


def job_index(komut, table):
    return RECEIVE_JOBS.index((komut, table))


def receive_seed(name, komut, table, flags, records, end=b'\x04'):
    stream = b''.join(frame(i, r) for i, r in enumerate(records)) + end
    write('receive', name, bytes([job_index(komut, table), flags]) + stream)


def receive_seeds():
    # Table 11: key (2 bytes), field 2 (1 byte), field 4 (4 bytes), name (10 characters).
    lengths = [2, 1, 0, 4, 10] + [0] * 25
    recs = [b'0001' + b'01' + b'00001000' + hexpairs(b'GIDA      '),
            b'0002' + b'02' + b'00002500' + hexpairs(b'TEMIZLIK  ')]
    receive_seed('table11', 0x20, 0x11, 0, [header(0x11, 2, lengths), data(recs)])
    receive_seed('table11_display', 0x20, 0x11, 8, [header(0x11, 2, lengths), data(recs)])
    # Table 01: D7 first (VAT rates), then the items with field 2 as a one-bit mask.
    d7 = b'0000' + b'04' + b'01' + b'0100' + b'0800' + b'1800' + b'2000'
    lengths01 = [6, 1, 0, 4, 12] + [0] * 25
    recs01 = [b'000000000001' + b'04' + b'00000150' + hexpairs(b'CAY         ')]
    stream = frame(0, d7) + b'\x04' + frame(0, header(0x01, 1, lengths01)) + frame(1, data(recs01)) + b'\x04'
    write('receive', 'table01', bytes([job_index(0x20, 0x01), 0]) + stream)
    # Table 41: field 1 decimal on the way back.
    lengths41 = [1, 2, 4, 0, 8] + [0] * 25
    recs41 = [b'0F' + b'0001' + b'00012345' + hexpairs(b'USD     ')]
    receive_seed('table41', 0x20, 0x41, 1, [header(0x41, 1, lengths41), data(recs41)])
    # Table A4: field 2 text.
    lengthsA4 = [1, 20] + [0] * 28
    receive_seed('tableA4', 0x20, 0xA4, 0,
                 [header(0xA4, 1, lengthsA4), data([b'01' + hexpairs(b'TESEKKURLER         ')])])
    # Special tables.
    receive_seed('tableC1', 0x20, 0xC1, 0, [b'0000010' + b'1' + b'000100020003'])
    receive_seed('tableC3', 0x20, 0xC3, 0, [b'0000030' + b'0' + b'AABBCC', b'0000010' + b'1' + b'DD'])
    receive_seed('tableD0', 0x20, 0xD0, 0, [b'0000010' + b'1' + b'2401150312'])
    receive_seed('tableD1', 0x20, 0xD1, 0, [b'0000010' + b'1' + b'A' * 64])
    receive_seed('tableD2', 0x20, 0xD2, 0,
                 [b'00001E0' + b'0' + hexpairs(b'MARKET ADI                    '),
                  b'001E1E0' + b'1' + hexpairs(b'ADRES                         ')])
    receive_seed('tableD7', 0x20, 0xD7, 0, [b'0000' + b'04' + b'01' + b'0100' + b'0800' + b'1800' + b'2000'])
    receive_seed('tableD3', 0x20, 0xD3, 0, [b'0000010' + b'1' + b'X' * 150])
    receive_seed('tableF1', 0x20, 0xF1, 0, [b'0000010' + b'1' + b'0102'])
    # Job 0x80: a receipt record of 114 characters and a short trailer.
    r80 = b'0000010' + b'1' + b'0001' + b'1234567890' + b''.join(b'%010d' % k for k in range(6)) + \
        b'0000099999' + b''.join(b'%02d' % k for k in range(6)) + b'241503' + b'ABCD'
    receive_seed('report80', 0x80, 0x00, 4, [r80[:113], b'0000010' + b'1' + b'END'])
    # Job 0x90: headers only.
    receive_seed('list90', 0x90, 0x01, 0, [header(0x01, 14, lengths01), header(0x11, 8, lengths)])
    # Job 0x99: status records.
    receive_seed('status', 0x99, 0x00, 0, [b'AB12000', b'0000000'])
    # Job 0x50 as a table download.
    receive_seed('report50', 0x50, 0x01, 0, [header(0x01, 1, lengths01), data(recs01)])
    # Faults: garbage between records, a record without its CR, a bad checksum,
    # a lowercase checksum, an overlong record.
    write('receive', 'garbage', bytes([job_index(0x20, 0x11), 0]) + frame(0, header(0x11, 2, lengths)) +
          b'\x15\x7Fzz\x00' + frame(1, data(recs)) + b'\x04')
    write('receive', 'no_cr', bytes([job_index(0x20, 0xC1), 0]) + b'\x020000010100010002')
    bad = bytearray(frame(0, b'0000010' + b'1' + b'0001'))
    bad[-2] ^= 1
    write('receive', 'badsum', bytes([job_index(0x20, 0xC1), 0]) + bytes(bad))
    write('receive', 'lowercase', bytes([job_index(0x20, 0xC1), 0]) + frame(0, b'0000010' + b'1' + b'00EA').lower())
    write('receive', 'overlong', bytes([job_index(0x20, 0xD3), 0]) + frame(0, b'0000010' + b'1' + b'Y' * 300))
    write('receive', 'eot_only', bytes([job_index(0x20, 0x11), 0]) + b'\x04')


def table_seeds():
    for name in sorted(os.listdir(FIXTURES)):
        table = int(name[5:7], 16)
        if table not in UPLOAD_TABLES:
            continue
        with open(os.path.join(FIXTURES, name), 'rb') as f:
            content = f.read()
        for job in (0, 1, 2):
            write('table_file', '%s_%d' % (name[:-4], job), bytes([UPLOAD_TABLES.index(table), job]) + content)
    write('table_file', 'wide_layout', bytes([1, 0]) + b'(11-00001, 01:60, 02:60, 04:60, 05:60)\r\n' +
          b'0' * 90 + b'\r\n')
    write('table_file', 'long_line', bytes([0, 4]) + b'(01-00001, 01:12, 02:01, 04:08, 05:20)\r\n' +
          b'000000000001 2 00000150 ' + b'X' * 120 + b'\r\n')
    write('table_file', 'lf_only', bytes([2, 0]) + b'(12-00001, 01:06, 02:30)\n123456\n')
    write('table_file', 'empty', bytes([9, 0]))


def argument_seeds():
    def args(*a):
        return b'\0'.join(x.encode('latin-1') for x in a)
    write('arguments', 'download', args('1', '000000', '20', '0', '01', '1', 'items.txt', 'err.txt'))
    write('arguments', 'upload', args('1', '123', '10', '2', '11', '2', 'dept.txt', 'err.txt', '19200', 'x',
                                      '0510015', '0111015'))
    write('arguments', 'rje', args('0', '000000', '32', '0', '2z', '1', 'm.txt', 'e.txt'))
    write('arguments', 'short', args('1', '000000', '20', '0', '01', '1', 'm.txt'))
    write('arguments', 'bad_code', args('1', '12a', '20', '0', '01', '1', 'm.txt', 'e.txt'))
    write('arguments', 'long', args('1', '0' * 300, '99', '0', '00', '1', 'm' * 300, 'e' * 300, '9' * 300,
                                    'p' * 300, '9' * 300, '9' * 300))
    write('arguments', 'request80', args('1', '000000', '80', '2', '00', '1', 'r.txt', 'e.txt', '-1', '-'))


IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
COMPORT, BINARY, SGA = 44, 0, 3


def feed(raw, cut=128):
    """One read from the socket per piece of at most cut bytes."""
    out = b''
    for i in range(0, len(raw), cut):
        piece = raw[i:i + cut]
        out += bytes([len(piece) - 1]) + piece
    return out


LOOK, READ, CONFIGURE, OUTPUTS, WRITE, WAIT, ASK = 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86


def configure(rate, frame):
    return bytes([CONFIGURE, rate, frame])


def write_data(data):
    return bytes([WRITE, len(data)]) + data


def option(verb, opt):
    return bytes([IAC, verb, opt])


def comport(command, value):
    return bytes([IAC, SB, COMPORT, command]) + value.replace(b'\xff', b'\xff\xff') + bytes([IAC, SE])


def rfc2217_seeds():
    def seed(name, steps, local=False):
        write('rfc2217', name, bytes([1 if local else 0]) + steps)
    # A server that agrees (as tavcom-sim and ser2net do), answers the
    # settings, reports its modem lines and carries a record.
    agree = (option(DO, COMPORT) + option(WILL, BINARY) + option(DO, BINARY) + option(WILL, SGA) +
             option(DO, SGA))
    answers = (comport(112, b'\x03') + comport(105, b'\x01') + comport(110, b'\x00') + comport(111, b'\xff') +
               comport(101, b'\x00\x00\x25\x80') + comport(102, b'\x07') + comport(103, b'\x02') +
               comport(104, b'\x01') + comport(105, b'\x08') + comport(105, b'\x0b') +
               comport(107, b'\x30'))
    record = b'\x02' + b'00000000050' + b'\r'
    driver = configure(3, 0x06) + bytes([OUTPUTS | 0x18])
    seed('agree', driver + feed(agree) + feed(answers) + bytes([LOOK, ASK]) + feed(record) + bytes([READ, LOOK]) +
         write_data(b'\x06'))
    # The same stream one byte per read, the UART looking between reads.
    cut = b''.join(bytes([0, b, LOOK]) for b in agree + answers + record)
    seed('agree_cut', driver + cut + bytes([READ, ASK]))
    # Cut right after an IAC, inside a subnegotiation and between IAC and SE.
    stream = agree + answers + record
    seed('agree_awkward_cuts', driver + feed(stream[:1]) + feed(stream[1:17]) + feed(stream[17:40]) +
         feed(stream[40:-14]) + feed(stream[-14:-13]) + feed(stream[-13:]) + bytes([READ, LOOK, ASK]))
    # A server that refuses the option, and one that refuses everything.
    seed('refuse', driver + feed(option(DONT, COMPORT) + option(DONT, BINARY) + option(WONT, BINARY) +
                                 option(DONT, SGA) + option(WONT, SGA) + record) + bytes([ASK, READ, LOOK]) +
         configure(4, 0x06))
    # The server offers the option from its side too, asks for options the
    # client has no use for, and repeats what is already in force.
    seed('offers', feed(option(WILL, COMPORT) + option(DO, 1) + option(WILL, 1) + option(WILL, 24) +
                        option(DO, 24) + agree + agree + option(WONT, BINARY) + option(DO, 31)) +
         driver + bytes([ASK]) + feed(option(DONT, COMPORT) + option(DO, COMPORT)) + bytes([ASK]))
    # Data with 0xFF doubled, Telnet commands between the data bytes (NOP, GA,
    # AYT, a stray SE, IAC followed by a data byte), the driver writing 0xFF.
    data = (b'A\xff\xffB' + bytes([IAC, 241]) + b'C' + bytes([IAC, 249]) + b'\xff\xff\xff\xff' +
            bytes([IAC, 246, IAC, SE]) + b'D' + bytes([IAC, 0x41]) + b'E\r\x00\r\n')
    seed('data_iac', feed(agree) + feed(data) + bytes([READ]) + write_data(b'\xff\x02\xff\xff\r') +
         feed(data, cut=3) + bytes([READ]))
    # Modem lines: changes, a pulse on DSR shown only by its delta bit, RI's
    # trailing edge, more reports than the UART looks at, a wait between.
    pulses = b''.join(comport(107, bytes([m])) for m in (0x30, 0x32, 0x20 | 0x01, 0xB0 | 0x08, 0x34, 0x00))
    seed('modem', feed(agree) + feed(comport(107, b'\x30')) + bytes([LOOK]) + feed(pulses) +
         bytes([WAIT, LOOK, WAIT, LOOK, LOOK]) + feed(pulses * 3) + bytes([WAIT, WAIT, WAIT, WAIT, WAIT, LOOK]))
    seed('modem_local', feed(agree + pulses) + bytes([LOOK, WAIT, LOOK]), local=True)
    # A subnegotiation without its IAC SE, ended by the next command; one
    # without its IAC at all; an unknown one; an empty one.
    seed('sb_unfinished', feed(agree) + feed(bytes([IAC, SB, COMPORT, 107, 0x30, IAC, WILL, 1]) + b'X' +
                                          bytes([IAC, SB, COMPORT, 107, 0x00, SE]) + b'Y' + bytes([IAC, SE]) +
                                          bytes([IAC, SB, 24, 1, IAC, SE, IAC, SB, IAC, SE]) + b'Z') +
         bytes([READ, LOOK]))
    # A subnegotiation longer than the client keeps.
    seed('sb_long', feed(agree) + feed(bytes([IAC, SB, COMPORT, 107, 0x00]) + b'\x01' * 70 + bytes([IAC, SE])) +
         feed(comport(107, b'\x30' + b'\x00' * 60)) + bytes([LOOK, READ]))
    # One whose bytes past the limit are doubled 0xFF: dropped all the same.
    seed('sb_long_escaped', feed(agree) + feed(bytes([IAC, SB, COMPORT, 107, 0x00]) + b'\x01' * 61 +
                                              b'\xff' * 8 + bytes([IAC, SE])) + bytes([LOOK]))
    # A server that keeps negotiating.
    flood = b''.join(option(v, o) for o in (0, 1, 3, 44, 200, 255) for v in (WILL, WONT, DO, DONT))
    seed('negotiation_flood', feed(flood * 2) + driver + feed(flood) + bytes([ASK]))
    # Everything the client can be asked to send, before and after agreement.
    seed('settings', configure(0, 0x00) + configure(5, 0x7f) + bytes([OUTPUTS]) + feed(agree) +
         configure(6, 0x26) + configure(7, 0x46) + bytes([OUTPUTS | 0x08, OUTPUTS | 0x10]) +
         write_data(b'\xff' * 20))


if __name__ == '__main__':
    receive_seeds()
    table_seeds()
    argument_seeds()
    rfc2217_seeds()
