#!/usr/bin/env python3
"""Writes the library benchmarks' media tree: FILES files (default 100,000)
in folders of 100, of which 51.1 % small real JPEGs, 28.8 % tagged MP3s and
20.1 % text documents (51,100 / 28,800 / 20,100 of 100,000).

  bench/make_media_tree.py ROOT [--files N]

The files are small (the pictures and tags are real, the audio a few frames)
so that the whole tree fits on tmpfs; the scanners read what they read of
real files of these kinds.
"""
import argparse, os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mediainfo_rate import SMALL_JPEG, id3_mp3  # noqa: E402


def kind_of(index):
    step = index % 1000
    if step < 511:
        return 'jpg'
    if step < 799:
        return 'mp3'
    return 'txt'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('root')
    parser.add_argument('--files', type=int, default=100000)
    args = parser.parse_args()
    text = 'A line of notes about something.\n' * 3
    for index in range(args.files):
        folder = os.path.join(args.root, 'd%04d' % (index // 100))
        if index % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        kind = kind_of(index)
        path = os.path.join(folder, 'f%06d.%s' % (index, kind))
        if kind == 'jpg':
            data = SMALL_JPEG
        elif kind == 'mp3':
            data = id3_mp3('Song %d' % index, frames=8)
        else:
            data = text.encode()
        with open(path, 'wb') as out:
            out.write(data)


if __name__ == '__main__':
    main()
