"""Sample descriptions of the models the simulated routers use (models/<MODEL>.json)."""

import json
import os

MODELS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "models")


def names():
    return sorted(f[: -len(".json")] for f in os.listdir(MODELS_DIR) if f.endswith(".json"))


def description(model):
    """A fresh copy of the model's sample description, for the caller to adjust."""
    with open(os.path.join(MODELS_DIR, model + ".json"), encoding="utf-8") as f:
        return json.load(f)
