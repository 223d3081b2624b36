"""`python -m taverlin`: the command line."""

import sys

from ._cli import main

sys.exit(main())
