"""The two vocabularies of annotation screening."""

# Decision bases the annotation agent may give a queued run. The order is the
# priority: a value's position is its rank when the queue is sorted by basis.
ANNOTATION_PRIORITY_VALUES = (
    "repeated_failure",
    "unresolved_failure_risk",
    "novel_behavior",
    "partially_covered",
    "covered_by_success",
)

# The only values an annotation's agent status may take.
ANNOTATION_AGENT_ACTIVE_STATUS_VALUES = ("pending", "running", "reevaluating")
