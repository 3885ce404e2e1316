from hypothesis import HealthCheck, settings

# Deterministic and quick: the same examples on every run, no example
# database, no deadline (the sanitizer build runs several times slower).
settings.register_profile(
    "quorvel",
    max_examples=40,
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
settings.load_profile("quorvel")
