#!/usr/bin/env python3
"""Requests per second that quarnel_mediainfo answers, by kind of file.

Runs each given build of the program in turn on the same files and asks it
about every file of one kind after another over its real socket, as the
daemon's metadata thread does (one connection, one request at a time); the
builds alternate, ROUNDS times each, and the medians are printed side by
side with the machine's load.

  bench/mediainfo_rate.py NAME=PROGRAM [NAME=PROGRAM ...] [--rounds N] [--seconds S]

The files: a photo folder of 50 numbered JPEGs (IMG_0001.jpg ...), a music
folder of 30 tagged MP3 files named like "a.mp3", "a1.mp3", ... and 20 text
documents, made here.
"""
import argparse, json, os, socket, statistics, struct, subprocess, sys, tempfile, time


def id3_mp3(title, frames=400):
    def frame(fid, text):
        body = b'\x00' + text.encode('latin-1')
        return fid.encode() + struct.pack('>I', len(body)) + b'\x00\x00' + body
    tag = frame('TIT2', title) + frame('TPE1', 'Artist') + frame('TALB', 'Album') + frame('TRCK', '3')
    size = bytes([(len(tag) >> s) & 0x7F for s in (21, 14, 7, 0)])
    return b'ID3\x03\x00\x00' + size + tag + (b'\xff\xfb\x90\x00' + bytes(413)) * frames


# A 64x48 red baseline JPEG.
SMALL_JPEG = bytes.fromhex(
    'ffd8ffe000104a46494600010100000100010000ffdb004300030202020202030202020303030304060404040404080606050609080a0a09'
    '0809090a0c0f0c0a0b0e0b09090d110d0e0f101011100a0c12131210130f101010ffdb00430103030304030408040408100b090b10101010'
    '10101010101010101010101010101010101010101010101010101010101010101010101010101010101010101010ffc00011080030004003'
    '011100021101031101ffc4001500010100000000000000000000000000000008ffc40014100100000000000000000000000000000000ffc4'
    '00160101010100000000000000000000000000000709ffc40014110100000000000000000000000000000000ffda000c0301000211031100'
    '3f009d10c6a980000000000000000000000000000000000000000000000000000000000000000000000fffd9')


def make_files(root):
    kinds = {'jpeg': [], 'mp3': [], 'text': []}
    for folder, kind in (('photos', 'jpeg'), ('music', 'mp3'), ('documents', 'text')):
        os.makedirs(os.path.join(root, folder))
    for i in range(1, 51):
        path = os.path.join(root, 'photos', 'IMG_%04d.jpg' % i)
        open(path, 'wb').write(SMALL_JPEG)
        kinds['jpeg'].append(path)
    for i in range(30):
        path = os.path.join(root, 'music', 'a%s.mp3' % ('' if i == 0 else i))
        open(path, 'wb').write(id3_mp3('Song %d' % i))
        kinds['mp3'].append(path)
    for i in range(1, 21):
        path = os.path.join(root, 'documents', 'note_%02d.txt' % i)
        open(path, 'w').write('A line of notes about something.\n' * (20 * i))
        kinds['text'].append(path)
    return kinds


def ask(sock, path):
    request = json.dumps({'filePath': path}, indent=4).encode()
    sock.sendall(struct.pack('>I', len(request)) + request)
    header = b''
    while len(header) < 4:
        header += sock.recv(4 - len(header))
    length = struct.unpack('>I', header)[0]
    reply = b''
    while len(reply) < length:
        reply += sock.recv(length - len(reply))
    return reply


def rate(program, root, files, seconds):
    sockets = tempfile.mkdtemp(dir=root)
    env = dict(os.environ, QUARNEL_HELPER_SOCKET_FOLDER=sockets)
    child = subprocess.Popen([program, '-l', '2', '-o', sockets], env=env, cwd=sockets,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        path = os.path.join(sockets, 'qnMediaInfoProcesssSocket')
        deadline = time.time() + 10
        while True:
            try:
                sock = socket.socket(socket.AF_UNIX)
                sock.connect(path)
                break
            except OSError:
                sock.close()
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        for f in files:  # warm the page cache and the program
            if ask(sock, f) == b'{}':
                raise RuntimeError('no fields for ' + f)
        count, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            for f in files:
                ask(sock, f)
                count += 1
        rate = count / (time.perf_counter() - start)
        sock.close()
        return rate
    finally:
        child.terminate()
        child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('programs', nargs='+', help='NAME=PATH of a quarnel_mediainfo build')
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--seconds', type=float, default=2.0)
    args = parser.parse_args()
    programs = [(name, os.path.abspath(path)) for name, path in (p.split('=', 1) for p in args.programs)]
    with tempfile.TemporaryDirectory(prefix='qn-mediainfo-bench-') as root:
        kinds = make_files(root)
        print('load before: %s' % ' '.join(open('/proc/loadavg').read().split()[:3]))
        results = {(name, kind): [] for name, _ in programs for kind in kinds}
        for _ in range(args.rounds):
            for kind, files in kinds.items():
                for name, program in programs:
                    results[(name, kind)].append(rate(program, root, files, args.seconds))
        print('%-10s %-8s %12s' % ('kind', 'build', 'requests/s'))
        for kind in kinds:
            for name, _ in programs:
                print('%-10s %-8s %12.1f' % (kind, name, statistics.median(results[(name, kind)])))
        print('load after: %s' % ' '.join(open('/proc/loadavg').read().split()[:3]))


if __name__ == '__main__':
    sys.exit(main())
