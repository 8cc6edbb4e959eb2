import sys

from kestrix.cli import main

sys.exit(main())
