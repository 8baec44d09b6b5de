"""A generated unisim source mirror of a real tree's size, for the Tier-3 bench.

The layout is a unisim source tree's: unisim_VPKG.vhd (a package of types, constants and
functions with a body), unisim_VCOMP.vhd (one component declaration per primitive, each
with its generics, ports and BOX_TYPE attribute) and primitive/ with models of some of
those primitives and the vhdl_analyze_order file that lists them. The text is made here,
deterministically, so that every round compiles the same bytes; it only has to look to
the tools as a real tree does (many units, generics with defaults, vectors sized by
generics, processes), not to model any hardware.
"""

from __future__ import annotations

from pathlib import Path

COMPONENTS = 1000
MODELS = 36

# Name stems of primitive families; a component is a stem and a number (FDRE_0007).
STEMS = ["BUFG", "BUFGCE", "FDRE", "FDCE", "FDPE", "LUT6", "LUT5", "MUXF7", "MUXF8", "SRL16E", "SRLC32E",
         "CARRY8", "RAMB36E2", "RAMB18E2", "DSP48E2", "IBUF", "OBUF", "IOBUF", "IDDRE1", "ODDRE1", "MMCME4",
         "PLLE4", "ISERDESE3", "OSERDESE3", "IDELAYE3", "ODELAYE3", "URAM288", "FIFO36E2", "GTYE4", "BSCANE2"]

HEADER = "-- generated for the Tier-3 bench: a mirror of a unisim source tree's size\n"


def component_name(index: int) -> str:
    return f"{STEMS[index % len(STEMS)]}_{index:04d}"


def interface(index: int) -> tuple[list[str], list[str]]:
    """The generic and port clauses' lines of primitive INDEX (no trailing semicolons)."""
    width = 1 + index % 16
    generics = [
        f"WIDTH : integer := {width}",
        f"INIT : bit_vector({width - 1} downto 0) := (others => '0')",
        "IS_C_INVERTED : bit := '0'",
        "IS_R_INVERTED : bit := '0'",
        "SIM_DEVICE : string := \"ULTRASCALE_PLUS\"",
        f"CLK_PERIOD : real := {1 + index % 7}.0",
        f"MODE : string := \"{'SYNC' if index % 2 else 'ASYNC'}\"",
        f"DEPTH : integer := {2 ** (1 + index % 6)}",
    ][: 4 + index % 5]
    ports = [
        "Q : out std_logic_vector(WIDTH - 1 downto 0)",
        "CO : out std_ulogic",
        "C : in std_ulogic",
        "CE : in std_ulogic := '1'",
        "R : in std_ulogic := '0'",
        "D : in std_logic_vector(WIDTH - 1 downto 0)",
    ]
    ports += [f"AUX{n} : in std_ulogic := '0'" for n in range(index % 9)]
    ports += [f"STATUS{n} : out std_ulogic" for n in range(index % 4)]
    return generics, ports


def clause(keyword: str, lines: list[str], indent: str) -> str:
    body = ";\n".join(f"{indent}  {line}" for line in lines)
    return f"{indent}{keyword} (\n{body}\n{indent});\n"


def vcomp_text() -> str:
    parts = [HEADER, "library ieee;\nuse ieee.std_logic_1164.all;\n\npackage vcomponents is\n",
             "  attribute BOX_TYPE : string;\n\n"]
    for index in range(COMPONENTS):
        name = component_name(index)
        generics, ports = interface(index)
        parts.append(f"  ----- component {name} -----\n  component {name}\n")
        parts.append(clause("generic", generics, "    "))
        parts.append(clause("port", ports, "    "))
        parts.append(f"  end component;\n  attribute BOX_TYPE of {name} : component is \"PRIMITIVE\";\n\n")
    parts.append("end package vcomponents;\n")
    return "".join(parts)


def vpkg_text() -> str:
    declarations, bodies = [], []
    for n in range(60):
        declarations.append(f"  constant MSG_{n:02d} : string := \"generic value check {n} failed\";\n")
        declarations.append(f"  function check_{n:02d} (value : integer; low : integer; high : integer) return boolean;\n")
        declarations.append(f"  function to_slv_{n:02d} (value : bit_vector) return std_logic_vector;\n")
        bodies.append(
            f"  function check_{n:02d} (value : integer; low : integer; high : integer) return boolean is\n"
            "  begin\n"
            "    if value < low or value > high then\n"
            f"      report MSG_{n:02d} & \": \" & integer'image(value) severity warning;\n"
            "      return false;\n"
            "    end if;\n"
            "    return true;\n"
            f"  end function check_{n:02d};\n\n"
            f"  function to_slv_{n:02d} (value : bit_vector) return std_logic_vector is\n"
            "    variable result : std_logic_vector(value'length - 1 downto 0);\n"
            "    alias v : bit_vector(value'length - 1 downto 0) is value;\n"
            "  begin\n"
            "    for i in v'range loop\n"
            "      if v(i) = '1' then result(i) := '1'; else result(i) := '0'; end if;\n"
            "    end loop;\n"
            "    return result;\n"
            f"  end function to_slv_{n:02d};\n\n")
    return (HEADER + "library ieee;\nuse ieee.std_logic_1164.all;\n\npackage vpkg is\n"
            "  type sim_mode_type is (FAST, SAFE);\n"
            "  constant unisim_marker : integer := 1;\n"
            + "".join(declarations) + "end package vpkg;\n\npackage body vpkg is\n"
            + "".join(bodies) + "end package body vpkg;\n")


def model_text(index: int) -> str:
    name = component_name(index)
    generics, ports = interface(index)
    statuses = [line.split()[0] for line in ports if line.startswith("STATUS")]
    status_drivers = "".join(f"  {status} <= state(0) xor state(WIDTH - 1);\n" for status in statuses)
    return (HEADER + "library ieee;\nuse ieee.std_logic_1164.all;\nuse ieee.numeric_std.all;\n"
            "library unisim;\nuse unisim.vpkg.all;\n\n"
            f"entity {name} is\n" + clause("generic", generics, "  ") + clause("port", ports, "  ")
            + f"end entity {name};\n\n"
            f"architecture {name}_V of {name} is\n"
            "  signal state : std_logic_vector(WIDTH - 1 downto 0) := to_slv_00(INIT);\n"
            "  signal count : unsigned(WIDTH - 1 downto 0) := (others => '0');\n"
            "  signal c_in, r_in : std_ulogic;\n"
            "begin\n"
            "  c_in <= C xor to_x01(to_stdulogic(IS_C_INVERTED));\n"
            "  r_in <= R xor to_x01(to_stdulogic(IS_R_INVERTED));\n\n"
            "  registers : process (c_in)\n"
            "  begin\n"
            "    if rising_edge(c_in) then\n"
            "      if r_in = '1' then\n"
            "        state <= to_slv_00(INIT);\n"
            "        count <= (others => '0');\n"
            "      elsif CE = '1' then\n"
            "        state <= D;\n"
            "        count <= count + 1;\n"
            "      end if;\n"
            "    end if;\n"
            "  end process registers;\n\n"
            "  checks : process\n"
            "  begin\n"
            "    assert check_01(WIDTH, 1, 64) report \"WIDTH out of range\" severity failure;\n"
            "    wait;\n"
            "  end process checks;\n\n"
            "  Q <= state;\n"
            "  CO <= '1' when count = (count'range => '1') else '0';\n"
            + status_drivers
            + f"end architecture {name}_V;\n")


def plant_realistic_mirror(root: Path) -> Path:
    """Writes the mirror into ROOT/unisim_src and returns that directory."""
    src = root / "unisim_src"
    primitive = src / "primitive"
    primitive.mkdir(parents=True)
    (src / "unisim_VPKG.vhd").write_text(vpkg_text())
    (src / "unisim_VCOMP.vhd").write_text(vcomp_text())
    order = []
    for index in range(MODELS):
        name = f"{component_name(index)}.vhd"
        (primitive / name).write_text(model_text(index))
        order.append(name)
    (primitive / "vhdl_analyze_order").write_text("\n".join(order) + "\n")
    return src


def model_files(src: Path) -> list[str]:
    """The primitive models in their analyse order, as paths."""
    primitive = src / "primitive"
    return [str(primitive / name) for name in (primitive / "vhdl_analyze_order").read_text().split()]
