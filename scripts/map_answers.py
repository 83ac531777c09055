"""What a map of a random model may answer: a success, or one of the refusals documented
for it (scripts/model_graphs.py, scripts/fuzz_rules.py). A rule's refusal names a layer
of the model; the other texts are matched whole."""

import re

# What a refusal looks like from Python: the library's std::invalid_argument and
# std::runtime_error (panics included). Any other exception type is a finding.
REFUSALS = (ValueError, RuntimeError)

RULE = re.compile(r"Error when mapping layer '(?P<layer>[^']*)': ", re.S)
RECORDING = "Error when programming layer '"
# Texts of the layer and variable stores, which say nothing of the layer asked: from
# map they are findings unless a rule's prefix names the layer in front of them.
NAMELESS = ("LayerParams: no key", "Variables: no variable", "Tensor shape size")
RANGE_CHECK = "_M_range_check"
# A layer whose output no tensor holds, refused by its own text before the backend sees
# the model (and by the unmapped forward alike), with hw_only or without.
OVERSIZED = r"Layer '(?P<layer>[^']*)': Tensor shape size [0-9]+ exceeds maximum shape size \(4294967295\)"
# Rule statuses that concern no single layer.
BARE_RULES = [
    r"Halvo_v1 is not supported on this version\. Please install velmo 2\.0\.5 instead\.",
    r"Empty layer sequence",
    r"Only 1 Dequantizer at the end of the model is supported\.",
    r"Bad mapping on skip connection\. (Several branches|No valid merge layer)\.",
]
# The mesh mapper's and the sequence steps' refusals that stand alone; the layers they
# name are layers of the model.
MAPPER = [
    r"(?P<layer>.+) : not enough NPs available\. [0-9]+ are needed but only [0-9]+ are available\.",
    r"MeshMapper cannot map layer (?P<layer>.+)\.",
    r"(?P<layer>.+) -> (?P<last>.+): could not find a compatible sequence",
    r"the maximum number of descriptors is more than allowed",
]
# The split planner's and the mesh mapper's texts that name no layer: the map gives
# them behind a rule's prefix naming the layer being placed (bare, they are findings).
PLACING = [
    r"TNP-B cannot be the first layer of a pass\.",
    r"Cannot split (by height|by neurons|by width|to fit inputs in ram|to fit weights in ram)\.",
    r"Split by height is not supported\.",
    r"The number of channels must be a multiple of 4 to be split by filter\.",
]
# The pass builder's texts for the pass shapes it does not handle, exactly, each behind
# the name of the layer it stopped on (a bare one is a text naming no layer).
SECOND_BRANCH = "Hw partial reconfiguration with layers on the second branch is not yet implemented."
PASS_SHAPES = [
    "Can't retrieve the first mappable layer. This pass definition is not yet supported.",
    "Can't retrieve the first layer of the pass.",
    "Can't retrieve the first layer of the pass. This pass definition is not supported",
    "A layer which outputs directly to one skip dma and another skipdma via dual outputs is not yet implemented.",
    # An alternate layer whose readers are not both in its pass. The first generation
    # hands such a layer's output out of its sequence instead: there the text is a
    # finding, named or not.
    SECOND_BRANCH,
]
# The run's refusals: the host cannot compute a layer the output needs (hw_only or
# not), and the run the chip's sequences cannot make (hw_only only).
HOST_CANNOT = [
    r"Model: layer '(?P<layer>[^']*)' is left to the host, which cannot compute it: .+",
    r"Model: layer '(?P<reader>[^']*)' reads the output of layer '(?P<layer>[^']*)', which sequence \S+ does not "
    r"hand out, and computing it on the host needs layer '(?P<needed>[^']*)': .+",
]
RUN_REFUSALS = [
    r"Model: layer '(?P<layer>[^']*)' of sequence \S+ reads the output of layer '(?P<other>[^']*)', which the "
    r"sequence does not receive",
    r"Model: sequence \S+ holds no layer",
    r"Model: the backend left layers unmapped",
]
# The reader's refusal of a program needing more memory than the device has, which a
# run of a mapped model gives as it is; map gives it behind a rule's prefix naming the
# layer at which the program stops fitting (bare, it names no layer: a finding).
TOO_LARGE = re.compile(r"Invalid program: it needs [0-9]+ bytes of device memory, the device has [0-9]+")
# The save's refusal of a model that would not load back for a parameter a layer lacks.
SAVE_MISSING_PARAMETER = re.compile(
    r"ValueError: The model cannot be saved: it would not load back \(Layer '(?P<layer>[^']*)': LayerParams: no key "
    r"'[^']*'\)")

# What `add` may answer for a layer of a random model, besides taking it: a refusal
# naming the layer (an output that would be empty, inputs that do not match, ...) or a
# layer of the model (one it reads, whose output no tensor holds), or, for a layer lacking a
# parameter, the parameter store's text for that parameter. Anything else, such as
# "Cannot get output size before it is set." or "LayerParams: no key" for a parameter
# the layer holds, is a finding.
ADD_NAMING = re.compile(r"(ValueError|RuntimeError): Layer '(?P<layer>[^']*)': .+", re.S)
ADD_MISSING = re.compile(r"ValueError: LayerParams: no key '(?P<key>[^']*)'")
ADD_FINDING = "add refused otherwise than naming the layer, a layer of the model or a parameter it lacks"


def add_refusal_finding(text, name, params, layer_names):
    """The finding a refusal of `add` makes ("<type>: <message>", as the fuzzers write
    it) for the layer `name` of parameters `params`, `layer_names` holding the model's
    layers; None for a documented refusal."""
    named = ADD_NAMING.fullmatch(text)
    if named and (named.group("layer") == name or named.group("layer") in layer_names):
        return None
    missing = ADD_MISSING.fullmatch(text)
    if missing and missing.group("key") not in params:
        return None
    return ADD_FINDING


# Kinds of map exceptions, and whether each is a refusal of the model that hw_only=True
# may give. With hw_only=False only the host's refusal is one, and only for a model
# whose unmapped forward refuses too.
KINDS = {
    "rule refusal": True,
    "rule status naming no layer": True,
    "mapping refusal": True,
    "pass shape not handled": True,
    "second branch on the first generation": False,
    "refusal of the run (Model: ...)": True,
    "program larger than the device": True,
    "host cannot compute a layer (Model: ...)": True,
    "output no tensor holds (Layer ...)": True,
    "rule refusal naming a layer outside the model": False,
    "recording failure": False,
    "range check": False,
    "text naming no layer": False,
    "other Model: text": False,
    "other": False,
}


def _names_in(patterns, message, layer_names):
    """Whether `message` is one of `patterns` whose named layers are all in the model."""
    for pattern in patterns:
        match = re.fullmatch(pattern, message, re.S)
        if match and all(name in layer_names for name in match.groupdict().values()):
            return True
    return False


def map_exception_kind(error, layer_names, generation):
    """The kind of an exception `map` raised on a chip of `generation` (see KINDS);
    `layer_names` holds the names of the model's layers."""
    message = " ".join(str(error).split())
    if isinstance(error, IndexError) or RANGE_CHECK in message:
        return "range check"
    if not isinstance(error, REFUSALS):
        return "other"
    rule = RULE.match(message)
    shape = message[rule.end() if rule else 0:]
    if isinstance(error, RuntimeError) and shape in PASS_SHAPES:
        if generation == 1 and shape == SECOND_BRANCH:
            return "second branch on the first generation"
        if not rule:
            return "text naming no layer"
        if rule.group("layer") in layer_names:
            return "pass shape not handled"
    if rule:
        if rule.group("layer") in layer_names and isinstance(error, RuntimeError) and TOO_LARGE.fullmatch(shape):
            return "program larger than the device"
        if rule.group("layer") in layer_names and any(re.fullmatch(pattern, shape) for pattern in PLACING):
            return "mapping refusal"
        # A ValueError for a parameter the layer lacks.
        return "rule refusal" if rule.group("layer") in layer_names else "rule refusal naming a layer outside the model"
    if message.startswith(RECORDING):
        return "recording failure"
    if isinstance(error, RuntimeError) and _names_in([OVERSIZED], message, layer_names):
        return "output no tensor holds (Layer ...)"
    if message.startswith(NAMELESS):
        return "text naming no layer"
    if isinstance(error, RuntimeError):
        if _names_in(HOST_CANNOT, message, layer_names):
            return "host cannot compute a layer (Model: ...)"
        if _names_in(RUN_REFUSALS, message, layer_names):
            return "refusal of the run (Model: ...)"
        if TOO_LARGE.fullmatch(message):
            return "text naming no layer"
        if any(re.fullmatch(pattern, message) for pattern in BARE_RULES):
            return "rule status naming no layer"
        if _names_in(MAPPER, message, layer_names):
            return "mapping refusal"
    return "other Model: text" if message.startswith("Model: ") else "other"


def blanked(text):
    """A message with names and numbers blanked, so that alike ones count together."""
    return re.sub(r"'[^']*'|[0-9]+", "#", text)
