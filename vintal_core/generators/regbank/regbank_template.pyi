# The register-bank YAML schema template that `qx regbank template` writes out.
_REGBANK_TEMPLATE: str
