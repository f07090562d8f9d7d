import os
import sys

ROUTER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROUTER_DIR)

from routersim.pytest_plugin import sim_lab, sim_router  # noqa: E402,F401  (fixtures)
