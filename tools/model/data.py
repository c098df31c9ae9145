"""Sampling of numbers for training and for the held-out set."""
import importlib.util
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))


def _load_number_words():
    # numbers.py shares its name with a standard library module, so it is
    # loaded under another name instead of with a plain import
    spec = importlib.util.spec_from_file_location("numwords", os.path.join(HERE, "numbers.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


numwords = _load_number_words()

# how many digits a sampled number has (1..6); small numbers are few but
# each one is its own phrase, large ones carry all the structure
DIGIT_WEIGHTS = [0.04, 0.08, 0.14, 0.20, 0.24, 0.30]
ZERO_RICH = 0.4      # share of numbers drawn digit by digit with many zeros
ZERO_PROB = 0.35     # chance of a zero digit in that case
HELDOUT_SEED = 20240
HELDOUT_COUNT = 500
# 0..99 are the word inventory (zero, seven, fifty, ...): they always stay in
# training, because no other number could teach them; held-out numbers are
# drawn from the rest
HELDOUT_MIN = 100


def sample_number(rng):
    d = rng.choices(range(1, 7), weights=DIGIT_WEIGHTS)[0]
    if d == 1:
        return rng.randrange(10)
    if rng.random() < ZERO_RICH:
        digits = [rng.randrange(1, 10)]
        for _ in range(d - 1):
            digits.append(0 if rng.random() < ZERO_PROB else rng.randrange(1, 10))
        return int("".join(map(str, digits)))
    return rng.randrange(10 ** (d - 1), 10 ** d)


def heldout_numbers():
    """The numbers training never sees, drawn from the training distribution."""
    rng = random.Random(HELDOUT_SEED)
    picked = []
    seen = set()
    while len(picked) < HELDOUT_COUNT:
        n = sample_number(rng)
        if n >= HELDOUT_MIN and n not in seen:
            seen.add(n)
            picked.append(n)
    return picked
