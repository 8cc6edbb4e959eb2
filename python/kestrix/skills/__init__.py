"""Skill templates of the kestrix tool and their release packaging."""
