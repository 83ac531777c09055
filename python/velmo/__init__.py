"""velmo: build, map and run quantized models on velmo neural-processor chips.

The native part lives in :mod:`velmo.core`:

- build: ``model = core.Model()``, then ``model.add(core.Layer(core.LayerParams(layer_type,
  {key: int, ...}), name))`` per layer, an input layer first (``InputData``,
  ``InputConvolutional`` or ``InputConv2D``); the keys of each layer type, the values the
  chips accept and the variables are listed in docs/layers.md of the source tree. New
  weights are zero: set them with ``layer.variables["weights"] = array``.
- get a device: ``core.devices()``; with the simulated runtime of the source tree, register
  a simulated chip first (``ctypes.CDLL(core.__file__).velmo_sim_add_preset(b"bench_v2")``,
  see ``help(core.devices)``).
- map: ``model._map(device, hw_only=False, constraints=None)``; with ``hw_only=True`` every
  layer must go on the chip, otherwise the rule's message is raised; with ``hw_only=False``
  what the chip does not take runs on the host.
- run: ``model.forward(inputs)``, inputs a numpy array (samples, width, height, channels).
- save: ``model.save("model.fbz")``; ``core.Model("model.fbz")`` reads it back.

The README of the source tree has a complete example of both generations.
"""
