"""What each verb does to the simulated switch, one module per family of verbs.

``state.SwitchState`` holds the channels and the helpers every family uses; ``basic``,
``media``, ``dial``, ``transfer`` and ``originate`` each add their verbs (methods ``v_<verb>``)
to it, and ``quarlo_sim.calls.Switch`` combines them and dispatches the commands.
"""
